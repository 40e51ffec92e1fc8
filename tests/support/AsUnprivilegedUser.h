#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

// Files of the calling thread are checked as this user while it lives, so
// that root (who ignores permissions) meets them like a child's account.
struct AsUnprivilegedUser
{
    AsUnprivilegedUser() : m_switched(::geteuid() == 0) { if (m_switched) ::setfsuid(65534); }
    ~AsUnprivilegedUser() { if (m_switched) ::setfsuid(0); }
    AsUnprivilegedUser(const AsUnprivilegedUser &) = delete;
    AsUnprivilegedUser &operator=(const AsUnprivilegedUser &) = delete;
    bool m_switched;
};
