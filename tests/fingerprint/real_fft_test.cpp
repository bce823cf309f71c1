// The FFT seam against spectra known in closed form: impulses, a constant, cosines and sines on
// a bin (Nyquist included) at several sizes, and instances of one size that share a plan but
// never each other's arrays.
#include "fingerprint/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace velmara::fingerprint {
namespace {

using Spectrum = std::function<std::complex<double>(std::size_t k, std::size_t n)>;

struct Case {
  std::string name;
  std::function<double(std::size_t j, std::size_t n)> signal;
  Spectrum spectrum;  // X[k] for k = 0 .. n/2
};

double turn(std::size_t j, std::size_t k, std::size_t n) {
  return 2 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
}

std::vector<Case> known_spectra() {
  const std::complex<double> zero;
  return {
      {"impulse at 0", [](std::size_t j, std::size_t) { return j == 0 ? 1.0 : 0.0; },
       [](std::size_t, std::size_t) { return std::complex<double>(1, 0); }},
      // A delay turns each bin's phase backwards: the sign of the exponent.
      {"impulse at 3", [](std::size_t j, std::size_t) { return j == 3 ? 1.0 : 0.0; },
       [](std::size_t k, std::size_t n) { return std::polar(1.0, -turn(3, k, n)); }},
      {"constant 0.5", [](std::size_t, std::size_t) { return 0.5; },
       [zero](std::size_t k, std::size_t n) { return k == 0 ? std::complex<double>(0.5 * n, 0) : zero; }},
      {"cosine on bin 5, amplitude 0.8",
       [](std::size_t j, std::size_t n) { return 0.8 * std::cos(turn(j, 5, n)); },
       [zero](std::size_t k, std::size_t n) { return k == 5 ? std::complex<double>(0.4 * n, 0) : zero; }},
      {"sine on bin 2", [](std::size_t j, std::size_t n) { return std::sin(turn(j, 2, n)); },
       [zero](std::size_t k, std::size_t n) { return k == 2 ? std::complex<double>(0, -0.5 * n) : zero; }},
      // The last bin holds the whole of a signal at half the sampling rate.
      {"alternating at Nyquist", [](std::size_t j, std::size_t) { return j % 2 == 0 ? 1.0 : -1.0; },
       [zero](std::size_t k, std::size_t n) { return k == n / 2 ? std::complex<double>(n, 0) : zero; }},
  };
}

void fill(RealFft& fft, const Case& c) {
  auto input = fft.input();
  for (std::size_t j = 0; j < input.size(); ++j) input[j] = static_cast<float>(c.signal(j, input.size()));
}

void expect_spectrum(const RealFft& fft, const Case& c) {
  const std::size_t n = fft.size();
  const auto output = fft.output();
  ASSERT_EQ(output.size(), n / 2 + 1);
  const double tolerance = 1e-5 * static_cast<double>(n);
  for (std::size_t k = 0; k < output.size(); ++k) {
    const std::complex<double> want = c.spectrum(k, n);
    EXPECT_NEAR(output[k].real(), want.real(), tolerance) << c.name << ", size " << n << ", bin " << k;
    EXPECT_NEAR(output[k].imag(), want.imag(), tolerance) << c.name << ", size " << n << ", bin " << k;
  }
}

TEST(RealFft, GivesTheKnownSpectrumUnscaledAtEverySize) {
  for (std::size_t n : {16u, 1000u, 4096u}) {
    RealFft fft(n);
    for (const Case& c : known_spectra()) {
      fill(fft, c);
      fft.execute();
      expect_spectrum(fft, c);
    }
  }
}

// One cached plan per size, each instance on its own arrays: transforms run in turn, moved, or on
// two threads at once never see another instance's samples.
TEST(RealFft, InstancesOfOneSizeKeepTheirOwnArrays) {
  const std::vector<Case> cases = known_spectra();
  RealFft first(4096);
  RealFft second(4096);
  fill(first, cases[2]);
  fill(second, cases[3]);
  first.execute();
  second.execute();
  expect_spectrum(first, cases[2]);
  expect_spectrum(second, cases[3]);

  RealFft moved = std::move(first);
  fill(moved, cases[4]);
  moved.execute();
  expect_spectrum(moved, cases[4]);
  expect_spectrum(second, cases[3]);

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < cases.size(); ++t) {
    threads.emplace_back([&cases, t] {
      RealFft own(1024);
      for (int round = 0; round < 20; ++round) {
        fill(own, cases[t]);
        own.execute();
        expect_spectrum(own, cases[t]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velmara::fingerprint
