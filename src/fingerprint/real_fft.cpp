// FFTW plan cache and the new-array execute. Buffers come from fftwf_malloc so every array
// has the alignment the cached plan was made for.
#include "fingerprint/real_fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace velmara::fingerprint {
namespace {

std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Plans live for the whole process; one per transform size. The cache is never destroyed, so no
// plan is lost at exit while another thread may still run one.
fftwf_plan plan_for(std::size_t size) {
  static auto& plans = *new std::map<std::size_t, fftwf_plan>();
  std::lock_guard lock(planner_mutex());
  if (auto found = plans.find(size); found != plans.end()) return found->second;
  float* in = fftwf_alloc_real(size);
  fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
  if (in == nullptr || out == nullptr) throw std::bad_alloc();
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  if (plan == nullptr) throw std::bad_alloc();
  plans.emplace(size, plan);
  return plan;
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size), plan_(plan_for(size)) {
  input_ = fftwf_alloc_real(size);
  output_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1));
  if (input_ == nullptr || output_ == nullptr) {
    fftwf_free(input_);
    fftwf_free(output_);
    throw std::bad_alloc();
  }
}

RealFft::RealFft(RealFft&& other) noexcept
    : size_(other.size_),
      plan_(std::exchange(other.plan_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    fftwf_free(input_);
    fftwf_free(output_);
    size_ = other.size_;
    plan_ = std::exchange(other.plan_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
    output_ = std::exchange(other.output_, nullptr);
  }
  return *this;
}

RealFft::~RealFft() {
  fftwf_free(input_);
  fftwf_free(output_);
}

void RealFft::execute() {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), input_, reinterpret_cast<fftwf_complex*>(output_));
}

}  // namespace velmara::fingerprint
