// The figures of a benchmark run, collected as (format, shape, mode, figure)
// rows and quoted at the end against this machine's limits measured before
// and after the runs: the better of the two measurements is the limit, and a
// figure above it is a measurement fault (a disturbed limit, or weights that
// were not cold), flagged as such rather than reported as a result.
//
// With XQ_BENCH_TABLE=<file> the rows are also appended to that file as
// Markdown table rows (format, shape, mode, figure, limit, fraction), which
// scripts/bench.sh gathers into one table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine_limits.h"

namespace xq {
namespace bench {

// Which of the machine's limits a figure is quoted against.
// kOwn: a limit the benchmark measured itself (TableRow::own_limit).
enum class Limit { kNone, kFmaCore, kFmaAll, kReadThread, kReadAll, kOwn };

inline double limit_value(const MachineLimits& m, Limit l) {
  switch (l) {
    case Limit::kFmaCore: return m.fma_gflops_core;
    case Limit::kFmaAll: return m.fma_gflops_all;
    case Limit::kReadThread: return m.read_gbs_thread;
    case Limit::kReadAll: return m.read_gbs_all;
    case Limit::kNone: case Limit::kOwn: break;
  }
  return 0;
}

inline const char* limit_name(Limit l) {
  switch (l) {
    case Limit::kFmaCore: return "FMA peak, one core";
    case Limit::kFmaAll: return "FMA peak, all threads";
    case Limit::kReadThread: return "read, one thread";
    case Limit::kReadAll: return "read, all threads";
    case Limit::kNone: case Limit::kOwn: break;
  }
  return "";
}

struct TableRow {
  std::string format, shape, mode;
  double figure;
  std::string unit;  // "GB/s", "GFLOP/s", "ms", "us"
  Limit limit;
  double own_limit = 0;         // with Limit::kOwn
  std::string own_limit_name;   // with Limit::kOwn
};

class BenchTable {
 public:
  void add(std::string format, std::string shape, std::string mode, double figure, std::string unit, Limit limit,
           double own_limit = 0, std::string own_limit_name = "") {
    rows_.push_back({std::move(format), std::move(shape), std::move(mode), figure, std::move(unit), limit, own_limit,
                     std::move(own_limit_name)});
  }

  // A child process hands its rows to the parent through a file, one
  // tab-separated row a line (no field holds a tab).
  void append_to(const std::string& path) const {
    std::ofstream f(path, std::ios::app);
    for (const TableRow& r : rows_)
      f << r.format << '\t' << r.shape << '\t' << r.mode << '\t' << r.figure << '\t' << r.unit << '\t'
        << static_cast<int>(r.limit) << '\t' << r.own_limit << '\t' << r.own_limit_name << '\n';
  }
  void read_from(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      std::vector<std::string> v;
      std::stringstream ss(line);
      std::string field;
      while (std::getline(ss, field, '\t')) v.push_back(field);
      if (v.size() == 7) v.emplace_back();  // an empty last field
      if (v.size() != 8) continue;
      rows_.push_back({v[0], v[1], v[2], std::atof(v[3].c_str()), v[4], static_cast<Limit>(std::atoi(v[5].c_str())),
                       std::atof(v[6].c_str()), v[7]});
    }
  }

  // Prints every row against the better of the two measurements of its
  // limit, flags the impossible ones, and appends the rows to
  // $XQ_BENCH_TABLE when it is set. Returns the number of measurement faults.
  int finish(const MachineLimits& before, const MachineLimits& after) const {
    const MachineLimits best = best_of(before, after);
    std::FILE* table = nullptr;
    if (const char* path = std::getenv("XQ_BENCH_TABLE"); path != nullptr && *path != 0)
      table = std::fopen(path, "a");
    int faults = 0;
    std::printf("\n%-26s %-34s %-38s %14s %16s %9s\n", "format", "shape", "mode", "figure", "limit", "fraction");
    for (const TableRow& r : rows_) {
      const double lim = r.limit == Limit::kOwn ? r.own_limit : limit_value(best, r.limit);
      const std::string lim_name = r.limit == Limit::kOwn ? r.own_limit_name : limit_name(r.limit);
      char figure[48], limit[64], fraction[48];
      std::snprintf(figure, sizeof figure, "%.1f %s", r.figure, r.unit.c_str());
      if (lim <= 0) {
        std::snprintf(limit, sizeof limit, "-");
        std::snprintf(fraction, sizeof fraction, "-");
      } else {
        const double f = r.figure / lim;
        const bool fault = f > 1.0;
        faults += fault;
        std::snprintf(limit, sizeof limit, "%.1f %s", lim, r.unit.c_str());
        std::snprintf(fraction, sizeof fraction, "%.1f%%%s", 100.0 * f, fault ? " MEASUREMENT FAULT" : "");
      }
      std::printf("%-26s %-34s %-38s %14s %16s %9s\n", r.format.c_str(), r.shape.c_str(), r.mode.c_str(), figure,
                  limit, fraction);
      if (table != nullptr)
        std::fprintf(table, "| %s | %s | %s | %s | %s%s%s | %s |\n", r.format.c_str(), r.shape.c_str(),
                     r.mode.c_str(), figure, limit, lim_name.empty() ? "" : ", ", lim_name.c_str(), fraction);
    }
    if (faults > 0)
      std::printf("%d figure(s) above the limit measured in this run: a disturbed limit or warm weights, not a "
                  "result\n",
                  faults);
    if (table != nullptr) std::fclose(table);
    std::fflush(stdout);
    return faults;
  }

 private:
  std::vector<TableRow> rows_;
};

// Limits measured where nothing of the benchmark competes, printed and
// returned; `when` says which ("before the runs", "after the runs").
inline MachineLimits measure_and_print_limits(const char* when) {
  const MachineLimits m = measure_machine_limits();
  print_machine_limits(m, when);
  return m;
}

}  // namespace bench
}  // namespace xq
