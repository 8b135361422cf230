// Helpers of the backend tests: scratch directories that stand in for sysfs
// and PATH, and child processes with captured output.
#pragma once

#include <string>
#include <vector>

namespace xq_test {

// A fresh directory under the temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `text` to path()/relative, creating parent directories.
  void write(const std::string& relative, const std::string& text, bool executable = false) const;

 private:
  std::string path_;
};

// A fake sysfs CPU tree: online list and per-CPU core and package ids.
struct FakeCpu {
  int cpu;
  int core_id;
  int package_id;
};
void write_fake_cpus(const TempDir& root, const std::string& online, const std::vector<FakeCpu>& cpus);

// An executable `nvidia-smi` in dir that prints `output` and exits with `status`.
void write_fake_nvidia_smi(const TempDir& dir, const std::string& output, int status = 0);

struct ChildResult {
  int exit_status = -1;  // exit code, or 128 + signal
  std::vector<std::string> out;  // standard output, line by line
  std::vector<std::string> err;  // standard error, line by line
};
// Runs argv with `env_changes` ("NAME=value" sets, "NAME" unsets) applied to
// this process's environment.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes);

std::vector<std::string> split_lines(const std::string& text);

// Sets or unsets one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace xq_test
