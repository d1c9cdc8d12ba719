// SPDX-License-Identifier: MIT
// rights.cpp: who may read a result once it takes its place: the owner,
// group, permission bits and access ACL of the file it replaces, or those
// its directory gives a new file. They are given to the open file, never
// through a name that someone could swap for a link, before the result
// is flushed and renamed.
//
// A file's POSIX ACL names users and groups beyond the owner's, and its
// mask caps every one of them; the mode's group bits then show the mask,
// not what the owning group may do. A result given only the old file's
// bits would open to the owning group what the ACL kept from it, and shut
// out the users it named. The ACL is read and written as the kernel keeps
// it, the extended attributes system.posix_acl_access and
// system.posix_acl_default, so that no library is needed: a header of
// version 2, then entries of a tag, the rights and an id, little-endian.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <initializer_list>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "platform/platform.h"

namespace {

const char ACCESS_ACL[] = "system.posix_acl_access";
const char DEFAULT_ACL[] = "system.posix_acl_default";

// The layout of the attributes.
constexpr uint16_t TAG_USER_OBJ = 0x01, TAG_GROUP_OBJ = 0x04, TAG_MASK = 0x10, TAG_OTHER = 0x20;
constexpr size_t HEADER_BYTES = 4, ENTRY_BYTES = 8;

// An ACL as read, in memory taken for it: most files have none, and a
// static buffer for the largest (XFS keeps thousands of entries) would
// count against a data limit from the start.
struct acl_value {
  unsigned char *bytes = nullptr;  // malloc'd, size bytes
  size_t size = 0;                 // 0: there is none
  ~acl_value() { std::free(bytes); }
};

uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Reads the ACL `name` of the file at `host` into *acl: true, with size 0
// where there is none or the file system keeps none; false, with errno,
// where it cannot be read.
bool read_acl(const char *host, const char *name, acl_value *acl) {
  acl->size = 0;
  ssize_t got;
  do {
    // The size, then the value; an ACL that grew between the two is asked
    // for again.
    got = getxattr(host, name, nullptr, 0);
    if (got > 0) {
      std::free(acl->bytes);
      acl->bytes = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(got)));
      if (acl->bytes == nullptr) {
        errno = ENOMEM;
        return false;
      }
      got = getxattr(host, name, acl->bytes, static_cast<size_t>(got));
    }
  } while (got < 0 && errno == ERANGE);
  if (got < 0)
    return errno == ENODATA || errno == EOPNOTSUPP;
  acl->size = static_cast<size_t>(got);
  if (acl->size != 0 && (acl->size < HEADER_BYTES || (acl->size - HEADER_BYTES) % ENTRY_BYTES != 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The rights of the entry with `tag`, or `none` where there is no such
// entry; and its place, for the one to change.
unsigned char *entry_of(acl_value *acl, uint16_t tag) {
  for (size_t at = HEADER_BYTES; at + ENTRY_BYTES <= acl->size; at += ENTRY_BYTES)
    if (get16(acl->bytes + at) == tag)
      return acl->bytes + at;
  return nullptr;
}

unsigned rights_of(acl_value *acl, uint16_t tag, unsigned none) {
  unsigned char *entry = entry_of(acl, tag);
  return entry != nullptr ? get16(entry + 2) & 7u : none;
}

// What the owning group may do under an ACL: its group:: entry and the
// mask together; the mask alone is what the mode's group bits show.
unsigned group_rights(acl_value *acl) {
  return rights_of(acl, TAG_GROUP_OBJ, 7) & rights_of(acl, TAG_MASK, 7);
}

// Turns a directory's default ACL into the access ACL that a file made
// there with mode 0666 takes, as the kernel does at its making: the
// owner's and the others' entries, and the mask (or, without one, the
// group's), lose what the mode does not give; the umask plays no part.
// Gives the new file's mode.
mode_t as_new_file(acl_value *acl) {
  const mode_t made = 0666;
  unsigned char *capped = entry_of(acl, TAG_MASK);
  if (capped == nullptr)
    capped = entry_of(acl, TAG_GROUP_OBJ);
  mode_t mode = 0;
  for (uint16_t tag : {TAG_USER_OBJ, TAG_OTHER}) {
    unsigned char *entry = entry_of(acl, tag);
    if (entry == nullptr)
      continue;
    unsigned shift = tag == TAG_USER_OBJ ? 6 : 0;
    put16(entry + 2, get16(entry + 2) & (made >> shift) & 7u);
    mode |= static_cast<mode_t>((get16(entry + 2) & 7u) << shift);
  }
  if (capped != nullptr) {
    put16(capped + 2, get16(capped + 2) & (made >> 3) & 7u);
    mode |= static_cast<mode_t>((get16(capped + 2) & 7u) << 3);
  }
  return mode;
}

// A result whose ACL could not be given, and why: the placement says so.
char narrowed_host[PATH_MAX];
int narrowed_error;

// The result's group bits become what the ACL let the owning group do,
// `group`, so that the result is no wider than the ACL it could not take
// made the file.
void narrow(int fd, const char *place, mode_t mode, unsigned group, int error) {
  fchmod(fd, (mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>(group << 3));
  std::strncpy(narrowed_host, place, sizeof narrowed_host - 1);
  narrowed_error = error;
}

} // namespace

const struct stat *replaced_file(const char *host, struct stat *st) {
  return stat(host, st) == 0 && S_ISREG(st->st_mode) ? st : nullptr;
}

// Owner and group are set where the process may (as root, sorting another
// user's file); a set-user or set-group bit is dropped where its owner or
// group could not be kept. Then the bits, and last the ACL, which sets the
// bits it shows again: the old file's, where there is a file to replace
// and `replaces` says it is to be, else the one the directory gives a new
// file, else none.
int give_bits(int fd, const char *place, bool replaces) {
  acl_value acl;
  struct stat old_st, mine;
  const struct stat *old = replaces ? replaced_file(place, &old_st) : nullptr;
  char dir[PATH_MAX];
  directory_of(place, dir);
  bool known = old != nullptr ? read_acl(place, ACCESS_ACL, &acl) : read_acl(dir, DEFAULT_ACL, &acl);
  int read_error = errno;
  mode_t mode = old != nullptr ? old->st_mode & 07777 : acl.size > 0 ? as_new_file(&acl) : 0666 & ~dos_umask;
  if (old != nullptr && fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid)) {
    if (fchown(fd, old->st_uid, old->st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
      // Not the process's to give: the file stays its own, as a new one would.
    }
    if (fstat(fd, &mine) == 0) {
      if (mine.st_uid != old->st_uid)
        mode &= ~S_ISUID;
      if (mine.st_gid != old->st_gid)
        mode &= ~S_ISGID;
    }
  }
  if (fchmod(fd, mode) != 0)
    return -1;
  if (!known) {
    // What the ACL would have allowed is not known: the owning group
    // gets nothing, which no ACL could have made narrower for it.
    narrow(fd, place, mode, 0, read_error);
  } else if (acl.size > 0) {
    if (fsetxattr(fd, ACCESS_ACL, acl.bytes, acl.size, 0) != 0) {
      int error = errno;
      fremovexattr(fd, ACCESS_ACL);
      narrow(fd, place, mode, group_rights(&acl), error);
    }
  } else if (fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    // The ACL the file took from the directory it was made in (a merge
    // directory's default) stays: the users it names get nothing through
    // its mask.
    narrow(fd, place, mode, 0, errno);
  }
  return 0;
}

bool dos_take_narrowed(char *shown, size_t room, const char **reason) {
  if (narrowed_host[0] == '\0')
    return false;
  dos_show_path(narrowed_host, shown, room);
  *reason = std::strerror(narrowed_error);
  narrowed_host[0] = '\0';
  return true;
}
