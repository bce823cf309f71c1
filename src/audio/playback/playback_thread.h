// The playback thread: the one owner of the audio output and the loaded sound, served through a
// command channel. Every command is answered at most once, in send order. Every wait is bounded: a
// caller waits at most `reply` for its answer ("No response from audio thread"), and while an
// answer is overdue a later Seek or Position fails at once with the same text instead of queueing
// behind it. A Play or Stop instead abandons the load of every Play sent before it: that load
// stops at its next read or step, its sound is never heard and its sender is told "No response
// from audio thread"; the same happens to a load whose sender stopped waiting. A stuck load is
// thus never carried into the next play.
#pragma once

#include <atomic>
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
#include "audio/playback/now_playing.h"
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
  struct Shared;

 public:
  using OpenOutput = std::function<Result<std::unique_ptr<AudioOutput>>()>;
  struct Limits {
    std::chrono::milliseconds reply{10'000};
    std::chrono::milliseconds refill{10};  // the thread's longest wait for a command
  };

  // The answer to one sent command, waited for at most `reply`.
  class Answer {
   public:
    Result<PlaybackReply> wait();

   private:
    friend class PlaybackThread;
    explicit Answer(Result<PlaybackReply> immediate) : immediate_(std::move(immediate)) {}
    Answer(std::shared_ptr<Shared> shared, std::shared_future<Result<PlaybackReply>> future,
           std::shared_ptr<std::atomic<bool>> abandoned)
        : shared_(std::move(shared)), future_(std::move(future)), abandoned_(std::move(abandoned)) {}
    std::optional<Result<PlaybackReply>> immediate_;
    std::shared_ptr<Shared> shared_;
    std::shared_future<Result<PlaybackReply>> future_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
  };

  // How a Play opens its sound: NowPlaying::open, or a stand-in in tests.
  using OpenSound = std::function<Result<NowPlaying>(AudioOutput&, std::string, double,
                                                     std::shared_ptr<const std::atomic<bool>>)>;

  // Starts the thread, which first opens the output; when that fails the thread ends and every
  // command fails with "Audio thread disconnected".
  PlaybackThread(OpenOutput open_output, Limits limits, OpenSound open_sound = &NowPlaying::open);
  PlaybackThread(const PlaybackThread&) = delete;
  PlaybackThread& operator=(const PlaybackThread&) = delete;
  // Closes the channel and joins the thread (the process-wide one is never destroyed).
  ~PlaybackThread();

  // Puts the command on the channel at once; the answer is waited for separately, so a caller
  // that must not wait in place (a command of the page) can wait elsewhere in send order.
  Answer post(PlaybackCommand command);
  Result<PlaybackReply> send(PlaybackCommand command) { return post(std::move(command)).wait(); }

 private:
  struct Request {
    PlaybackCommand command;
    std::promise<Result<PlaybackReply>> reply;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };
  // What the thread and the answers share; answers may outlive a thread's object.
  struct Shared {
    Limits limits;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    bool closing = false;
    bool ended = false;
    std::shared_future<Result<PlaybackReply>> overdue;
    std::shared_ptr<std::atomic<bool>> last_play;  // the abandon flag of the latest Play sent
  };
  static void run(Shared& shared, const OpenOutput& open_output, const OpenSound& open_sound);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A reply's text: a Message's text, the empty text for any other reply.
Result<std::string> reply_text(Result<PlaybackReply> reply);

// The process-wide thread on the SDL2 output, started on first use.
PlaybackThread& playback_thread();

// The reply of the process-wide thread.
Result<PlaybackReply> send_to_playback_thread(PlaybackCommand command);
// Its text: a Message's text, the empty text for any other reply.
Result<std::string> send_playback_command(PlaybackCommand command);

}  // namespace velmara::playback
