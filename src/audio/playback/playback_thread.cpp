#include "audio/playback/playback_thread.h"

#include <cmath>

#include "app/worker_thread.h"
#include "audio/playback/now_playing.h"
#include "logging/log.h"

namespace velmara::playback {

namespace {

spdlog::logger& log() {
  return logging::logger("velmara_lib::audio::playback");
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The loaded sound and the handling of each command; lives on the thread.
class Player {
 public:
  explicit Player(AudioOutput& output) : output_(output) {}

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

 private:
  void unload() {
    if (!sound_) return;
    sound_->stop(output_);
    sound_.reset();
  }

  Result<PlaybackReply> play(const Play& command) {
    unload();
    auto opened = NowPlaying::open(output_, command.path, command.start);
    if (!opened) return tl::unexpected(opened.error());
    sound_.emplace(std::move(*opened));
    return Message{"Playing audio: " + command.path};
  }

  Result<PlaybackReply> seek(const Seek& command) {
    if (!sound_ || !sound_->playing()) return Message{"Nothing playing"};
    const double target = std::isnan(command.seconds) ? 0.0 : std::max(command.seconds, 0.0);
    if (sound_->seek(output_, target)) return Message{"Seeked"};
    std::string path = sound_->path();
    unload();
    auto reopened = NowPlaying::open(output_, std::move(path), target);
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
  std::optional<NowPlaying> sound_;
};

}  // namespace

PlaybackThread::PlaybackThread(OpenOutput open_output, Limits limits)
    : limits_(limits),
      thread_(app::start_worker_thread([this, open = std::move(open_output)] { run(open); })) {}

PlaybackThread::~PlaybackThread() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PlaybackThread::run(const OpenOutput& open_output) {
  auto output = open_output();
  if (!output) {
    log().error("Failed to initialize audio device: {}", output.error().message);
    std::deque<Request> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(queue_);
    }
    return;  // the dropped requests' callers get no answer
  }
  log().info("Audio device initialized successfully");
  Player player(**output);
  std::unique_lock lock(mutex_);
  while (!closing_) {
    wake_.wait_for(lock, limits_.refill, [this] { return closing_ || !queue_.empty(); });
    while (!queue_.empty()) {
      Request request = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      request.reply.set_value(player.handle(request.command));
      lock.lock();
    }
    lock.unlock();
    player.fill();
    lock.lock();
  }
}

Result<PlaybackReply> PlaybackThread::send(PlaybackCommand command) {
  std::shared_future<Result<PlaybackReply>> answer;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return fail_text(std::string(kDisconnectedText));
    if (overdue_.valid()) {
      if (overdue_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return fail_text(std::string(kNoResponseText));
      overdue_ = {};
    }
    Request request{std::move(command), {}};
    answer = request.reply.get_future().share();
    queue_.push_back(std::move(request));
  }
  wake_.notify_all();
  if (answer.wait_for(limits_.reply) != std::future_status::ready) {
    std::lock_guard lock(mutex_);
    overdue_ = answer;
    return fail_text(std::string(kNoResponseText));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the thread ended before it answered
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

Result<std::string> send_playback_command(PlaybackCommand command) {
  auto reply = send_to_playback_thread(std::move(command));
  if (!reply) return tl::unexpected(reply.error());
  if (const auto* message = std::get_if<Message>(&*reply)) return message->text;
  return std::string();
}

}  // namespace velmara::playback
