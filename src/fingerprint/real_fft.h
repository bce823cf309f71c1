// The one seam to FFTW (single precision): real-input forward transforms of a fixed size,
// unnormalised. Plans are made once per size under a process-wide lock (the planner is not
// thread-safe) and then executed from any thread on the caller's own arrays. Plans use
// FFTW_ESTIMATE so the same build always picks the same algorithm and gives the same bits.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace velmara::fingerprint {

class RealFft {
 public:
  explicit RealFft(std::size_t size);
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t size() const { return size_; }
  // The transform input: size() samples the caller fills before each execute().
  std::span<float> input() { return {input_, size_}; }
  // X[0 .. size/2] after execute(): X[k] = sum x[j] e^(-2 pi i jk / N), no scaling.
  std::span<const std::complex<float>> output() const { return {output_, size_ / 2 + 1}; }
  void execute();

 private:
  std::size_t size_ = 0;
  void* plan_ = nullptr;  // owned by the process-wide plan cache
  float* input_ = nullptr;
  std::complex<float>* output_ = nullptr;
};

}  // namespace velmara::fingerprint
