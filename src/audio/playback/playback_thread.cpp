/*
 * Serves playback commands on one worker thread that owns the output and the loaded sound. post()
 * queues a request under the shared mutex, run() takes requests in order and lets Player carry
 * them out with the mutex released, and each reply returns through a promise to Answer::wait.
 * Between batches of commands the same loop decodes ahead. One abandon flag per request, shared
 * with its Answer, tells the thread that the result is no longer wanted.
 */
#include "audio/playback/playback_thread.h"

#include <cmath>

#include "runtime/worker_thread.h"
#include "audio/playback/now_playing.h"
#include "logging/log.h"

namespace velmara::playback {

namespace {

spdlog::logger& log() {
  return logging::logger("velmara_lib::audio::playback");
}

// Joins the lambdas into one visitor for std::visit, so a new PlaybackCommand alternative without
// a lambda in handle() does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The loaded sound and the handling of each command; lives on the thread.
class Player {
 public:
  Player(AudioOutput& output, const PlaybackThread::OpenSound& open_sound)
      : output_(output), open_sound_(open_sound) {}

  Result<PlaybackReply> handle(const PlaybackCommand& command) {
    return std::visit(
        Overloaded{[&](const Play& c) { return play(c); }, [&](const Seek& c) { return seek(c); },
                   [&](const Stop&) { return stop(); }, [&](const Position&) { return position(); }},
        command);
  }

  void fill() {
    if (sound_) sound_->fill();
    output_.release_retired();
  }

  // The abandon flag that the next Play's load watches.
  void watch(std::shared_ptr<const std::atomic<bool>> abandoned) { abandoned_ = std::move(abandoned); }
  // Drops a sound whose load was abandoned after it had finished.
  void drop_abandoned() { unload(); }

 private:
  // The sound is stopped while it still exists, then destroyed; does nothing when none is loaded.
  void unload() {
    if (!sound_) return;
    sound_->stop(output_);
    sound_.reset();
  }

  // The old sound goes before the new one loads, so a failed load leaves nothing loaded.
  Result<PlaybackReply> play(const Play& command) {
    unload();
    auto opened = open_sound_(output_, command.path, command.start, std::move(abandoned_));
    if (!opened) return tl::unexpected(opened.error());
    sound_.emplace(std::move(*opened));
    return Message{"Playing audio: " + command.path};
  }

  Result<PlaybackReply> seek(const Seek& command) {
    if (!sound_ || !sound_->playing()) return Message{"Nothing playing"};
    // NaN needs its own test because std::max(NaN, 0.0) gives NaN back; -3 becomes 0.
    const double target = std::isnan(command.seconds) ? 0.0 : std::max(command.seconds, 0.0);
    if (sound_->seek(output_, target)) return Message{"Seeked"};
    // The path is copied first, since unload destroys the sound that holds it. If the reopening
    // fails, nothing stays loaded.
    std::string path = sound_->path();
    unload();
    auto reopened = open_sound_(output_, std::move(path), target, std::move(abandoned_));
    if (!reopened) return tl::unexpected(reopened.error());
    sound_.emplace(std::move(*reopened));
    return Message{"Seeked"};
  }

  Result<PlaybackReply> stop() {
    if (!sound_) return Message{"No audio is playing"};
    unload();
    return Message{"Audio stopped"};
  }

  Result<PlaybackReply> position() const {
    if (!sound_) return std::optional<PlaybackPosition>();
    return std::optional<PlaybackPosition>(
        PlaybackPosition{sound_->path(), sound_->seconds(), sound_->playing()});
  }

  AudioOutput& output_;
  const PlaybackThread::OpenSound& open_sound_;
  std::optional<NowPlaying> sound_;
  std::shared_ptr<const std::atomic<bool>> abandoned_;
};

}  // namespace

// The thread's closure keeps its own reference to the shared state, which is built first because
// shared_ is declared before thread_.
PlaybackThread::PlaybackThread(OpenOutput open_output, Limits limits, OpenSound open_sound)
    : shared_([limits] {
        auto shared = std::make_shared<Shared>();
        shared->limits = limits;
        return shared;
      }()),
      thread_(runtime::start_worker_thread(
          [shared = shared_, open = std::move(open_output), open_sound = std::move(open_sound)] {
            run(*shared, open, open_sound);
          })) {}

PlaybackThread::~PlaybackThread() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->wake.notify_all();
  thread_.join();
}

void PlaybackThread::run(Shared& shared, const OpenOutput& open_output, const OpenSound& open_sound) {
  auto output = open_output();
  if (!output) {
    log().error("Failed to initialize audio device: {}", output.error().message);
    std::deque<Request> dropped;
    {
      std::lock_guard lock(shared.mutex);
      // Set under the same lock as the swap: a racing post() either lands in the queue dropped
      // here or sees `ended` and answers at once.
      shared.ended = true;
      dropped.swap(shared.queue);
    }
    return;  // the dropped requests' callers get no answer
  }
  log().info("Audio device initialized successfully");
  Player player(**output, open_sound);
  std::unique_lock lock(shared.mutex);
  while (!shared.closing) {
    // The timeout bounds the gap between two fills when no command comes.
    shared.wake.wait_for(lock, shared.limits.refill, [&] { return shared.closing || !shared.queue.empty(); });
    while (!shared.queue.empty()) {
      Request request = std::move(shared.queue.front());
      shared.queue.pop_front();
      // Unlocked during the command, so that post() and Answer::wait can take the mutex, and set
      // the abandon flag, while a load runs.
      lock.unlock();
      // An abandoned request is dropped unanswered: its sender stopped waiting, or a later Play
      // or Stop replaced it.
      if (!request.abandoned->load()) {
        player.watch(request.abandoned);
        Result<PlaybackReply> reply = player.handle(request.command);
        // The flag may be set after the load last looked at it, so a finished Play is checked once
        // more before its success is reported.
        if (std::holds_alternative<Play>(request.command) && request.abandoned->load()) {
          player.drop_abandoned();
          reply = fail_text(std::string(kNoResponseText));
        }
        // Answering also makes an overdue future ready, which lets post() accept Seek and Position
        // again. A request dropped unanswered does the same through its broken promise.
        request.reply.set_value(std::move(reply));
      }
      lock.lock();
    }
    lock.unlock();
    player.fill();
    lock.lock();
  }
}

PlaybackThread::Answer PlaybackThread::post(PlaybackCommand command) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const bool replaces_sound = std::holds_alternative<Play>(command) || std::holds_alternative<Stop>(command);
  std::shared_future<Result<PlaybackReply>> answer;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended) return Answer(fail_text(std::string(kDisconnectedText)));
    // The zero wait only polls: a ready answer clears the overdue state, and a pending one refuses
    // commands other than Play and Stop.
    if (shared_->overdue.valid()) {
      if (shared_->overdue.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        shared_->overdue = {};
      else if (!replaces_sound)
        return Answer(fail_text(std::string(kNoResponseText)));
    }
    // Done under the queue's lock, so the flag abandoned here belongs to a Play queued before this
    // command.
    if (replaces_sound && shared_->last_play) shared_->last_play->store(true);
    if (std::holds_alternative<Play>(command)) shared_->last_play = abandoned;
    Request request{std::move(command), {}, abandoned};
    answer = request.reply.get_future().share();
    shared_->queue.push_back(std::move(request));
  }
  shared_->wake.notify_all();
  return Answer(shared_, std::move(answer), std::move(abandoned));
}

Result<PlaybackReply> PlaybackThread::Answer::wait() {
  if (immediate_) return *immediate_;
  if (future_.wait_for(shared_->limits.reply) != std::future_status::ready) {
    // Set before the mutex is taken, so the thread can give up the request as early as possible.
    abandoned_->store(true);
    std::lock_guard lock(shared_->mutex);
    shared_->overdue = future_;
    return fail_text(std::string(kNoResponseText));
  }
  try {
    return future_.get();
  } catch (const std::future_error&) {  // dropped unanswered, or the thread ended first
    return fail_text(std::string(kNoResponseText));
  }
}

PlaybackThread& playback_thread() {
  static PlaybackThread* thread = [] {
    log().debug("Initializing audio manager");
    return new PlaybackThread(&AudioOutput::open, PlaybackThread::Limits{});
  }();
  return *thread;
}

Result<PlaybackReply> send_to_playback_thread(PlaybackCommand command) {
  return playback_thread().send(std::move(command));
}

Result<std::string> reply_text(Result<PlaybackReply> reply) {
  if (!reply) return tl::unexpected(reply.error());
  if (const auto* message = std::get_if<Message>(&*reply)) return message->text;
  return std::string();
}

Result<std::string> send_playback_command(PlaybackCommand command) {
  return reply_text(send_to_playback_thread(std::move(command)));
}

}  // namespace velmara::playback
