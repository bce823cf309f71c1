// The playback thread: the one owner of the audio output and the loaded sound, served through a
// command channel. Every command is answered once, in send order. Every wait is bounded: a caller
// waits at most `reply` for its answer ("No response from audio thread"), and while an answer is
// overdue later commands fail at once with the same text instead of queueing behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "audio/playback/audio_output.h"
#include "core/result.h"

namespace velmara::playback {

struct Play {
  std::string path;
  double start = 0;
};
struct Seek {
  double seconds = 0;
};
struct Stop {};
struct Position {};
using PlaybackCommand = std::variant<Play, Seek, Stop, Position>;

struct PlaybackPosition {
  std::string path;
  double seconds = 0;
  bool playing = false;
};
struct Message {
  std::string text;
};
// A text, or the loaded sound's position (none when nothing is loaded). Errors are the Result's.
using PlaybackReply = std::variant<Message, std::optional<PlaybackPosition>>;

inline constexpr std::string_view kDisconnectedText = "Audio thread disconnected";
inline constexpr std::string_view kNoResponseText = "No response from audio thread";

class PlaybackThread {
 public:
  using OpenOutput = std::function<Result<std::unique_ptr<AudioOutput>>()>;
  struct Limits {
    std::chrono::milliseconds reply{10'000};
    std::chrono::milliseconds refill{10};  // the thread's longest wait for a command
  };

  // Starts the thread, which first opens the output; when that fails the thread ends and every
  // command fails with "Audio thread disconnected".
  explicit PlaybackThread(OpenOutput open_output, Limits limits);
  PlaybackThread(const PlaybackThread&) = delete;
  PlaybackThread& operator=(const PlaybackThread&) = delete;
  // Closes the channel and joins the thread (the process-wide one is never destroyed).
  ~PlaybackThread();

  Result<PlaybackReply> send(PlaybackCommand command);

 private:
  struct Request {
    PlaybackCommand command;
    std::promise<Result<PlaybackReply>> reply;
  };
  void run(const OpenOutput& open_output);

  Limits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool closing_ = false;
  bool ended_ = false;
  std::shared_future<Result<PlaybackReply>> overdue_;
  std::thread thread_;
};

// The process-wide thread on the SDL2 output, started on first use.
PlaybackThread& playback_thread();

// The reply of the process-wide thread.
Result<PlaybackReply> send_to_playback_thread(PlaybackCommand command);
// Its text: a Message's text, the empty text for any other reply.
Result<std::string> send_playback_command(PlaybackCommand command);

}  // namespace velmara::playback
