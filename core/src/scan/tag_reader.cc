/*
 * Reads the title, artist, album, track and disc numbers and the duration of an open audio file
 * with TagLib. An adapter stream feeds TagLib from the caller's handle and remembers a failed
 * read, because TagLib's stream interface has no way to return one. Once TagLib has parsed the
 * file, the tags are listed one by one, a single tag is chosen, and the fields come from that
 * tag's property map. The stream's error must be looked at before TagLib's own verdict, and tag
 * pointers may be used only while the TagLib file object lives. Exceptions become failed results
 * at the public entry point.
 */
#include "scan/tag_reader.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "scan/scan_messages.h"

namespace vm::scan {
namespace {

constexpr char kReaderFault[] = "the tag reader failed: ";

// A read-only TagLib stream over a held descriptor, read through the
// platform layer. TagLib asks for many small blocks near the start and the
// end of a file; a window of kWindow bytes turns them into a few reads. A
// failed read is kept so that the caller reports it rather than a tag that
// TagLib built from a short read.
class HandleStream final : public TagLib::IOStream {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;

  // Holds references only, so the file system and the handle must outlive the stream. The length
  // is clamped because TagLib's offsets are long, which has 32 bits on some platforms; there a
  // larger file appears to end at the clamp.
  HandleStream(platform::FileSystem& fs, const platform::Handle& file, std::uint64_t length)
      : fs_(fs), file_(file), length_(static_cast<long>(std::min<std::uint64_t>(
                                  length, std::numeric_limits<long>::max()))) {}

  // Holds the first failure: readBlock returns nothing once it is set, so no later read can
  // replace it.
  const std::optional<vm::Error>& error() const { return error_; }

  TagLib::FileName name() const override { return ""; }

  // Returns the bytes at the current position and advances by the number returned, which may be
  // fewer than asked. Past the end, or after an error, the block is empty, which TagLib takes as
  // the end of data.
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (error_ || position_ >= length_ || length == 0) return {};
    const std::uint64_t wanted =
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(length_ - position_));
    const auto pos = static_cast<std::uint64_t>(position_);
    // The request must lie wholly inside the window, or the window is refilled from pos. With a
    // window over 100000 to 165536, a read of 1024 at 165000 would end at 166024, so the window
    // moves to start at 165000.
    if (pos < window_start_ || pos + wanted > window_start_ + window_.size()) {
      // A block as large as the window gains nothing from buffering, so it goes straight into the
      // result and leaves the window as it was.
      if (wanted >= kWindow) return read_direct(pos, wanted);
      if (!fill_window(pos)) return {};
    }
    const std::size_t offset = static_cast<std::size_t>(pos - window_start_);
    // A refill can come up short if the file shrank after its length was taken, so the count is
    // limited to what the window holds.
    const std::size_t count = std::min<std::size_t>(wanted, window_.size() - offset);
    position_ += static_cast<long>(count);
    return TagLib::ByteVector(window_.data() + offset, static_cast<unsigned int>(count));
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  // A target before the start, or one that would overflow long, leaves the position unchanged. One
  // past the end is accepted, and readBlock then returns nothing. Only a positive offset needs the
  // overflow test, as base is never negative.
  void seek(long offset, Position p) override {
    long base = 0;
    if (p == Current) base = position_;
    if (p == End) base = length_;
    if (offset > 0 && base > std::numeric_limits<long>::max() - offset) return;
    const long target = base + offset;
    if (target >= 0) position_ = target;
  }

  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  // Seeks to an absolute offset, then loops because one read may deliver less than asked. Reaching
  // the end early is a success with done below count; only a system error returns false, and it is
  // stored in error_.
  bool read_into(std::uint64_t at, char* out, std::size_t count, std::size_t& done) {
    done = 0;
    auto sought = fs_.seek(file_, at);
    if (!sought) {
      error_ = sought.error();
      return false;
    }
    while (done < count) {
      auto n = fs_.read(file_, std::as_writable_bytes(std::span(out + done, count - done)));
      if (!n) {
        error_ = n.error();
        return false;
      }
      if (*n == 0) break;
      done += *n;
    }
    return true;
  }

  // Needs at to be below length_, which readBlock has checked; otherwise the subtraction would
  // wrap.
  bool fill_window(std::uint64_t at) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(kWindow, static_cast<std::uint64_t>(length_) - at));
    window_.resize(count);
    std::size_t done = 0;
    const bool ok = read_into(at, window_.data(), count, done);
    // After a failure the window is left empty, so its stale bytes can't satisfy a later lookup.
    window_.resize(ok ? done : 0);
    window_start_ = at;
    return ok && done > 0;
  }

  TagLib::ByteVector read_direct(std::uint64_t at, std::uint64_t count) {
    TagLib::ByteVector out(static_cast<unsigned int>(count), '\0');
    std::size_t done = 0;
    if (!read_into(at, out.data(), out.size(), done)) return {};
    out.resize(static_cast<unsigned int>(done));
    position_ += static_cast<long>(done);
    return out;
  }

  platform::FileSystem& fs_;
  const platform::Handle& file_;
  long length_;
  long position_ = 0;
  // Bytes of the file beginning at window_start_; the size is the count really read, so it can be
  // below kWindow.
  std::vector<char> window_;
  std::uint64_t window_start_ = 0;
  std::optional<vm::Error> error_;
};

// One tag of a file and its properties. TagLib's Tag::properties() is not
// virtual (it gives only the generic fields), so each tag type is read
// through its own class; a class without its own properties() (ID3v1, RIFF
// INFO) gives the generic ones.
struct FoundTag {
  // Owned by the TagLib file it came from, so it must not be used after that file is gone.
  TagLib::Tag* tag = nullptr;
  TagLib::PropertyMap (*properties)(const TagLib::Tag&) = nullptr;
};

// The downcast is valid only for a tag whose type is T; add() guarantees this by taking the
// pointer and the function from the same T.
template <class T>
TagLib::PropertyMap properties_as(const TagLib::Tag& tag) {
  return static_cast<const T&>(tag).properties();
}

struct TagSet {
  // The file's tags in file order, and the one of the format's primary type.
  std::vector<FoundTag> tags;
  std::optional<FoundTag> primary;
};

// The presence flag matters as well as the pointer, since some TagLib files hand out an empty tag
// object for a tag the file lacks.
template <class T>
void add(TagSet& set, T* tag, bool present, bool is_primary = false) {
  if (tag == nullptr || !present) return;
  FoundTag found{tag, &properties_as<T>};
  set.tags.push_back(found);
  if (is_primary) set.primary = found;
}

// TagLib merges a format's tags behind File::tag(); the scan wants them one
// by one, with the type that the format treats as its own.
TagSet tags_of(TagLib::File& file) {
  TagSet set;
  if (auto* f = dynamic_cast<TagLib::MPEG::File*>(&file)) {
    add(set, f->ID3v2Tag(), f->hasID3v2Tag(), true);
    add(set, f->APETag(), f->hasAPETag());
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(&file)) {
    // The ID3v2 tag is listed first by position, yet the Xiph comment is the primary one and wins
    // when both are present.
    add(set, f->ID3v2Tag(), f->hasID3v2Tag());
    add(set, f->xiphComment(), f->hasXiphComment(), true);
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(&file)) {
    add(set, f->tag(), f->hasMP4Tag(), true);
  } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(&file)) {
    add(set, f->ID3v2Tag(), f->hasID3v2Tag(), true);
    add(set, f->InfoTag(), f->hasInfoTag());
  } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(&file)) {
    add(set, f->tag(), f->hasID3v2Tag(), true);
  } else if (auto* f = dynamic_cast<TagLib::APE::File*>(&file)) {
    add(set, f->APETag(), f->hasAPETag(), true);
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::WavPack::File*>(&file)) {
    add(set, f->APETag(), f->hasAPETag(), true);
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::MPC::File*>(&file)) {
    add(set, f->APETag(), f->hasAPETag(), true);
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::TrueAudio::File*>(&file)) {
    add(set, f->ID3v2Tag(), f->hasID3v2Tag(), true);
    add(set, f->ID3v1Tag(), f->hasID3v1Tag());
  } else if (auto* f = dynamic_cast<TagLib::ASF::File*>(&file)) {
    add(set, f->tag(), true, true);
  } else if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag())) {
    // Ogg Vorbis, Opus, Speex and FLAC carry one tag, their comment.
    add(set, x, true, true);
  } else {
    add(set, file.tag(), true, true);
  }
  return set;
}

// The first value of a property as UTF-8; an empty text counts as absent,
// as ID3v1's fixed fields cannot tell the two apart.
std::optional<std::string> first_text(const TagLib::PropertyMap& map, const char* key) {
  // The map can hold several values under one key; only the first is used.
  const auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  const TagLib::String& value = it->second.front();
  if (value.isEmpty()) return std::nullopt;
  return value.to8Bit(true);
}

std::optional<std::uint32_t> first_number(const TagLib::PropertyMap& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  return parse_item_number(it->second.front().to8Bit(true));
}

Result<AudioMetadata> read_with_taglib(platform::FileSystem& fs, const platform::Handle& file) {
  auto info = fs.stat(file);
  if (!info) return vm::fail(info.error());
  // Declared before ref so that it is destroyed after it: FileRef does not take ownership of a
  // stream passed in.
  HandleStream stream(fs, file, info->size);
  TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  // Comes before the validity check, as a failed read also makes TagLib see a broken file and
  // would otherwise be reported as an unknown format.
  if (stream.error()) return vm::fail(*stream.error());
  if (ref.isNull() || !ref.file()->isValid()) return vm::fail(std::string(kUnknownAudioFormat));

  AudioMetadata meta;
  if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
    // A negative length would turn into a huge unsigned number, so it counts as zero. For example,
    // 65432 ms gives 65 s and 432000000 ns, hence 65.432.
    const int ms = std::max(0, audio->lengthInMilliseconds());
    const auto seconds = static_cast<std::uint64_t>(ms / 1000);
    const auto nanos = static_cast<std::uint32_t>(ms % 1000) * 1'000'000u;
    meta.duration_seconds = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  }
  const TagSet set = tags_of(*ref.file());
  // An MP3 with only APE and ID3v1 tags has no primary tag, so the APE tag, listed first, is
  // taken. Fields are not merged: one missing from the chosen tag stays absent even if another tag
  // has it.
  std::optional<FoundTag> chosen = set.primary;
  if (!chosen && !set.tags.empty()) chosen = set.tags.front();
  if (chosen) {
    const TagLib::PropertyMap map = chosen->properties(*chosen->tag);
    meta.title = first_text(map, "TITLE");
    meta.artist = first_text(map, "ARTIST");
    meta.album = first_text(map, "ALBUM");
    meta.track_number = first_number(map, "TRACKNUMBER");
    meta.disc_number = first_number(map, "DISCNUMBER");
  }
  return meta;
}

}  // namespace

std::optional<std::uint32_t> parse_item_number(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    text = text.substr(0, slash);
  }
  // Done after the cut at the slash, so "+3/12" gives 3, while "+", "/12" and "+/12" end up empty
  // and are absent.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum can't overflow however long the text is. 4294967295 passes and 4294967296 is
    // absent.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<AudioMetadata> read_audio_metadata(platform::FileSystem& fs, const platform::Handle& file) {
  // Allocation and parsing can throw; a failed read does not come this way but returns as an
  // ordinary error, without the kReaderFault prefix.
  try {
    return read_with_taglib(fs, file);
  } catch (const std::exception& e) {
    return vm::fail(std::string(kReaderFault) + e.what());
  } catch (...) {
    return vm::fail(std::string(kReaderFault) + "unknown error");
  }
}

}  // namespace vm::scan
