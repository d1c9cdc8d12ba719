      * SPDX-License-Identifier: MIT
      * cobsort.cob: the COBOL peer of the benchmark. It sorts a file
      * of fixed 100-byte records with the SORT verb, keyed as one of
      * the benchmark's cases, so that the same data can be timed in a
      * sort that COBOL programmers would write for it.
      *
      *   cobsort CASE INPUT OUTPUT
      *
      * CASE is WHOLE (all 100 bytes ascending), KEY (bytes 0-9
      * ascending), DESC (bytes 0-9 descending) or MULTI (bytes 2-4
      * ascending, then bytes 0-1 descending, then bytes 36-43
      * ascending). When the command line gives no names, they come
      * from the environment: COBSORT_CASE, COBSORT_IN, COBSORT_OUT.
      * Exit status 0 when sorted, 1 when a file cannot be opened or the
      * sort fails, 2 when the command line is wrong. Compile with
      * cobc -x -O2; the work files go to $TMPDIR.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. COBSORT.

       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
      * Record sequential files hold the records back to back, with
      * nothing between them, as the benchmark's data does.
           SELECT IN-FILE ASSIGN TO IN-NAME
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS IN-STATUS.
           SELECT OUT-FILE ASSIGN TO OUT-NAME
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS OUT-STATUS.
           SELECT WORK-FILE ASSIGN TO "COBSORT-WORK".

       DATA DIVISION.
       FILE SECTION.
       FD  IN-FILE
           RECORD CONTAINS 100 CHARACTERS.
       01  IN-RECORD                PIC X(100).

       FD  OUT-FILE
           RECORD CONTAINS 100 CHARACTERS.
       01  OUT-RECORD               PIC X(100).

      * The records of an SD share one area, so each 01 below is a view
      * of the same 100 bytes, laid out for the keys of one case.
       SD  WORK-FILE
           RECORD CONTAINS 100 CHARACTERS.
       01  WORK-WHOLE               PIC X(100).
       01  WORK-KEYED.
           05  WORK-KEY             PIC X(10).
           05  FILLER               PIC X(90).
       01  WORK-MULTI.
           05  WORK-BYTES-0-1       PIC X(2).
           05  WORK-BYTES-2-4       PIC X(3).
           05  FILLER               PIC X(31).
           05  WORK-BYTES-36-43     PIC X(8).
           05  FILLER               PIC X(56).

       WORKING-STORAGE SECTION.
       01  SORT-CASE                PIC X(16).
       01  IN-NAME                  PIC X(4096).
       01  OUT-NAME                 PIC X(4096).
       01  IN-STATUS                PIC XX.
       01  OUT-STATUS               PIC XX.

       PROCEDURE DIVISION.
       MAIN-LINE.
           PERFORM READ-ARGUMENTS
           PERFORM CHECK-FILES
           EVALUATE SORT-CASE
               WHEN "WHOLE"
                   SORT WORK-FILE ON ASCENDING KEY WORK-WHOLE
                       USING IN-FILE GIVING OUT-FILE
               WHEN "KEY"
                   SORT WORK-FILE ON ASCENDING KEY WORK-KEY
                       USING IN-FILE GIVING OUT-FILE
               WHEN "DESC"
                   SORT WORK-FILE ON DESCENDING KEY WORK-KEY
                       USING IN-FILE GIVING OUT-FILE
               WHEN "MULTI"
                   SORT WORK-FILE
                       ON ASCENDING KEY WORK-BYTES-2-4
                       ON DESCENDING KEY WORK-BYTES-0-1
                       ON ASCENDING KEY WORK-BYTES-36-43
                       USING IN-FILE GIVING OUT-FILE
           END-EVALUATE
           IF SORT-RETURN NOT = 0
               DISPLAY "cobsort: sort failed" UPON SYSERR
               MOVE 1 TO RETURN-CODE
           ELSE
               MOVE 0 TO RETURN-CODE
           END-IF
           STOP RUN.

      * The names come from the command line, else the environment.
       READ-ARGUMENTS.
           MOVE SPACES TO SORT-CASE IN-NAME OUT-NAME
           ACCEPT SORT-CASE FROM ARGUMENT-VALUE
           ACCEPT IN-NAME FROM ARGUMENT-VALUE
           ACCEPT OUT-NAME FROM ARGUMENT-VALUE
           IF SORT-CASE = SPACES
               ACCEPT SORT-CASE FROM ENVIRONMENT "COBSORT_CASE"
           END-IF
           IF IN-NAME = SPACES
               ACCEPT IN-NAME FROM ENVIRONMENT "COBSORT_IN"
           END-IF
           IF OUT-NAME = SPACES
               ACCEPT OUT-NAME FROM ENVIRONMENT "COBSORT_OUT"
           END-IF
           MOVE FUNCTION UPPER-CASE(SORT-CASE) TO SORT-CASE
           IF IN-NAME = SPACES OR OUT-NAME = SPACES
                   OR SORT-CASE NOT = "WHOLE" AND NOT = "KEY"
                       AND NOT = "DESC" AND NOT = "MULTI"
               PERFORM SHOW-USAGE
           END-IF.

      * A SORT with USING and GIVING reports neither a missing input
      * nor an output it cannot create: it sorts nothing and succeeds.
      * So both files are opened once before it, and a failure ends the
      * run with status 1.
       CHECK-FILES.
           OPEN INPUT IN-FILE
           IF IN-STATUS NOT = "00"
               DISPLAY "cobsort: cannot open " FUNCTION TRIM(IN-NAME)
                   ", status " IN-STATUS UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF
           CLOSE IN-FILE
           OPEN OUTPUT OUT-FILE
           IF OUT-STATUS NOT = "00"
               DISPLAY "cobsort: cannot create " FUNCTION TRIM(OUT-NAME)
                   ", status " OUT-STATUS UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF
           CLOSE OUT-FILE.

       SHOW-USAGE.
           DISPLAY "usage: cobsort WHOLE|KEY|DESC|MULTI INPUT OUTPUT"
               UPON SYSERR
           MOVE 2 TO RETURN-CODE
           STOP RUN.
