// Runs a command the way a container runtime's default seccomp profile runs a
// process without CAP_SYS_NICE: the memory-policy calls get_mempolicy,
// set_mempolicy, mbind, migrate_pages and move_pages fail with EPERM, every
// other call is allowed. The filter is inherited by every thread and child.
//   no_mempolicy_launcher <command> [<argument>...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_mempolicy_launcher <command> [<argument>...]\n");
    return 64;
  }
  const unsigned refused[] = {__NR_get_mempolicy, __NR_set_mempolicy, __NR_mbind, __NR_migrate_pages,
                              __NR_move_pages};
  constexpr unsigned kRefused = sizeof refused / sizeof refused[0];
  sock_filter filter[4 + kRefused + 2];
  unsigned n = 0;
  // Another ABI's call numbers mean other calls: let them through untouched.
  filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (unsigned i = 0; i < kRefused; ++i)
    filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], static_cast<unsigned char>(kRefused - i), 0);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  const sock_fprog program{static_cast<unsigned short>(n), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("no_mempolicy_launcher: cannot install the seccomp filter");
    return 70;
  }
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
