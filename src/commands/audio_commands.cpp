// The waveform and playback commands: get_waveform (async: the request's steps around the job,
// which runs on the blocking pool), and the four thin playback commands that hand their request
// to the playback thread in order and reply with its answer, waited for off the serial executor.
#include <chrono>
#include <nlohmann/json.hpp>

#include "runtime/blocking_pool.h"
#include "audio/playback/playback_thread.h"
#include "audio/waveform/build_waveform.h"
#include "audio/waveform/waveform_json.h"
#include "audio/waveform/waveform_request.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "platform/disk_spellings.h"

namespace velmara::commands {

template <>
struct ValueReader<waveform::TrimRequest> {
  static Result<waveform::TrimRequest> read(const Json& value) { return waveform::read_trim_request(value); }
};

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<Json>> get_waveform(const Args& args, CommandContext& context) {
  auto path = args.required<std::string>("path");
  if (!path) co_return tl::unexpected(path.error());
  auto trim = args.optional<waveform::TrimRequest>("trim");
  if (!trim) co_return tl::unexpected(trim.error());
  // The file read is the one the disk holds, whichever Unicode spelling of the path it carries.
  auto resolve = [&] { return platform::disk_path(*path); };
  std::string on_disk = co_await runtime::on_blocking_pool(context.blocking, resolve);
  auto& cache = waveform::waveform_cache();
  auto begun = waveform::begin_waveform_request(std::move(on_disk), *trim, cache);
  if (!begun) co_return tl::unexpected(begun.error());
  if (auto* hit = std::get_if<waveform::Waveform>(&*begun)) co_return waveform::waveform_json(*hit);
  auto pending = std::get<waveform::PendingRead>(std::move(*begun));
  const auto started = std::chrono::steady_clock::now();
  auto build = [&] {
    return waveform::build_waveform(pending.key.path, pending.key.trim, pending.generation);
  };
  auto built = co_await runtime::on_blocking_pool(context.blocking, build);
  auto finished = waveform::finish_waveform_request(std::move(pending), std::move(built),
                                                    std::chrono::steady_clock::now() - started, cache);
  if (!finished) co_return tl::unexpected(finished.error());
  co_return waveform::waveform_json(*finished);
}

// The playback commands put their request on the playback thread's channel in order, on the
// serial executor, and wait for the answer off it: a sound that takes long to load holds neither
// the page's other commands nor, once a later Play or Stop abandons it, the next play.
AnswerWait wait_for(playback::PlaybackCommand command,
                    Result<Json> (*answer)(Result<playback::PlaybackReply>)) {
  auto sent = std::make_shared<playback::PlaybackThread::Answer>(
      playback::playback_thread().post(std::move(command)));
  return [sent, answer] { return answer(sent->wait()); };
}

Result<Json> text_answer(Result<playback::PlaybackReply> reply) {
  auto text = playback::reply_text(std::move(reply));
  if (!text) return tl::unexpected(text.error());
  return *text;
}

Result<Json> position_answer(Result<playback::PlaybackReply> reply) {
  if (!reply) return tl::unexpected(reply.error());
  const auto* position = std::get_if<std::optional<playback::PlaybackPosition>>(&*reply);
  if (position == nullptr || !position->has_value()) return nullptr;
  const playback::PlaybackPosition& at = **position;
  return Json{{"path", at.path},
              {"seconds", std::isfinite(at.seconds) ? Json(at.seconds) : Json(nullptr)},
              {"playing", at.playing}};
}

Result<AnswerWait> play_audio(const Args& args, CommandContext&) {
  VELMARA_TRY_READ(path, args.required<std::string>("path"));
  VELMARA_TRY_READ(start, args.optional<double>("start"));
  return wait_for(playback::Play{path, start.value_or(0.0)}, text_answer);
}

Result<AnswerWait> stop_audio(const Args&, CommandContext&) {
  return wait_for(playback::Stop{}, text_answer);
}

Result<AnswerWait> seek_audio(const Args& args, CommandContext&) {
  VELMARA_TRY_READ(seconds, args.required<double>("seconds"));
  return wait_for(playback::Seek{seconds}, text_answer);
}

Result<AnswerWait> playback_position(const Args&, CommandContext&) {
  return wait_for(playback::Position{}, position_answer);
}

}  // namespace

void register_audio_commands(CommandTable& table) {
  table.add_async("get_waveform", get_waveform);
  table.add_sync("play_audio", QueuedBody(play_audio));
  table.add_sync("stop_audio", QueuedBody(stop_audio));
  table.add_sync("seek_audio", QueuedBody(seek_audio));
  table.add_sync("playback_position", QueuedBody(playback_position));
}

}  // namespace velmara::commands
