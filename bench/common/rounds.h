// Rounds of one benchmark row, ours and the peer's taking turns, summed up by the median and
// the range of the per-round ratios.
//
// A burst of other load on the machine lands in one round of one side; the ratio of that round
// moves, the median of the ratios much less, and the range shows how much the machine moved.
// Each round runs both sides back to back, and the side that goes first alternates from round
// to round so that a slow drift (a warming cache, a filling disk) favours neither.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vellicor::benchrounds {

// The middle value (the mean of the two middle ones for an even count); 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Rounds {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;  // ours / theirs of each round; rounds where theirs <= 0 are left out

  void Add(double a, double b) {
    ours.push_back(a);
    theirs.push_back(b);
    if (b > 0 && a >= 0) ratios.push_back(a / b);
  }
  double MedianOurs() const { return Median(ours); }
  double MedianTheirs() const { return Median(theirs); }
  double MedianRatio() const { return Median(ratios); }
  double MinRatio() const {
    return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  }
  double MaxRatio() const {
    return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  }
  // "0.91-0.97": the smallest and the largest ratio.
  std::string Range(int decimals = 2) const {
    return fmt::format("{:.{}f}-{:.{}f}", MinRatio(), decimals, MaxRatio(), decimals);
  }
};

// `rounds` rounds of `ours` and `theirs` (each returns its figure of one run), taking turns;
// `each`, when given, is told every round's figures (its number from 1) as the round ends, so
// that a run cut short still shows the rounds it finished.
inline Rounds Interleave(int rounds, const std::function<double()>& ours,
                         const std::function<double()>& theirs,
                         const std::function<void(int, double, double)>& each = nullptr) {
  Rounds r;
  for (int i = 0; i < rounds; ++i) {
    double a = 0;
    double b = 0;
    if (i % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    r.Add(a, b);
    if (each) each(i + 1, a, b);
  }
  return r;
}

}  // namespace vellicor::benchrounds
