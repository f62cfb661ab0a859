#include "internal/handlers/exports.h"

#include <cstring>
#include <memory>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/scan.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/http.h"
#include "internal/handlers/session_read.h"
#include "internal/storage/event_file.h"

namespace linetally::handlers {

namespace {

// Output is collected into blocks of about this size; each block is sent in
// the background while the next is made, so a download holds two.
constexpr size_t kBlockSize = 128 * 1024;

Result<std::unique_ptr<storage::EventFileReader>> openForExport(ResponseWriter& w, const std::string& path) {
  auto reader = storage::EventFileReader::Open(path);
  if (!reader) WriteTextError(w, 404, "no data to export");
  return reader;
}

// Copies the `n` bytes at `src` to `dst` and returns the end of the copy;
// may write up to 16 bytes at `dst` whatever `n` is. Keys and values are
// mostly shorter than 16 bytes: one 16-byte move is cheaper than a library
// call, when the 16 bytes to read are still before `end`.
inline char* copyShort(char* dst, const char* src, size_t n, const char* end) {
  if (n <= 16 && end - src >= 16) {
    std::memcpy(dst, src, 16);  // one 16-byte move
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// The members of a data object whose quotes all open or close a key or a
// text value (EventLineView::PlainData), one per line. Every fourth quote
// opens a key and the next one closes it, and so on. The quotes are found
// 16 bytes at a time in one sweep over the object rather than string by
// string: each search would wait for the one before it. The members are
// written straight into room made once: a member "k":"v" of at least 6
// bytes, with its comma, grows by 9 bytes (": " and ",\n      "), so three
// times the object's size is enough, and 16 more for the 16-byte copies.
void appendPlainDataMembers(std::string* out, std::string_view data) {
  const char* const base = data.data();
  const char* const end = base + data.size();
  const size_t start = out->size();
  out->resize(start + 3 * data.size() + 16);
  char* dst = out->data() + start;
  size_t string_start = 0;  // the opening quote of the current string
  unsigned quotes_seen = 0;
  for (size_t chunk = 0; chunk < data.size(); chunk += 16) {
    unsigned quotes = 0;
    if (data.size() - chunk >= 16) {
      quotes = scan::QuoteMask16(base + chunk);
    } else {
      for (size_t i = chunk; i < data.size(); ++i) quotes |= (base[i] == '"' ? 1u : 0u) << (i - chunk);
    }
    for (; quotes != 0; quotes &= quotes - 1) {
      const size_t at = chunk + static_cast<size_t>(__builtin_ctz(quotes));
      switch (quotes_seen++ % 4) {
        case 0:  // a key opens
        case 2:  // a value opens
          string_start = at;
          break;
        case 1:  // a key closes
          dst = copyShort(dst, base + string_start, at + 1 - string_start, end);
          std::memcpy(dst, ": ", 2);
          dst += 2;
          break;
        case 3:  // a value closes; a comma or the closing brace follows
          dst = copyShort(dst, base + string_start, at + 1 - string_start, end);
          if (base[at + 1] == ',') {
            std::memcpy(dst, ",\n      ", 8);
            dst += 8;
          }
          break;
      }
    }
  }
  out->resize(static_cast<size_t>(dst - out->data()));
}

// Any data object, member by member; values that are not texts are
// indented as the JSON writer indents them.
void appendDataMembers(std::string* out, std::string_view data) {
  storage::DataMembers members(data);
  std::string_view key, value;
  bool is_text = false;
  bool first = true;
  while (members.Next(&key, &value, &is_text)) {
    out->append(first ? "\"" : ",\n      \"");
    first = false;
    out->append(key);
    out->append("\": ");
    if (is_text) {
      out->push_back('"');
      out->append(value);
      out->push_back('"');
    } else {
      // Members of a nested container sit one level deeper than the key.
      JsonWriter json(out, JsonWriter::Style::kIndented, /*base_depth=*/3);
      WriteJsonValue(json, value);
    }
  }
}

class JsonDownload : public DownloadEncoder {
 public:
  void Open(std::string*) override {}
  void Append(std::string* out, const storage::EventLineView& event) override {
    out->append(first_ ? "[\n  " : ",\n  ");
    first_ = false;
    AppendJsonExportElement(out, event);
  }
  void Close(std::string* out) override { out->append(first_ ? "[]\n" : "\n]\n"); }

 private:
  bool first_ = true;
};

class CsvDownload : public DownloadEncoder {
 public:
  void Open(std::string* out) override { out->append(kCsvHeader); }
  void Append(std::string* out, const storage::EventLineView& event) override {
    AppendCsvRecord(out, event, &scratch_);
  }
  void Close(std::string*) override {}

 private:
  std::string scratch_;
};

}  // namespace

std::string ContentDisposition(std::string_view name) {
  return "attachment; filename=" + QuoteText(name);
}

namespace {

// The bytes before member I's value in the indented element: the opening
// brace or a comma, a line break, the indent, the quoted key and ": ".
template <size_t I>
constexpr auto elementPrefix() {
  if constexpr (I == 0) {
    return storage::MemberPrefix<I>("{\n    \"", "\": ");
  } else {
    return storage::MemberPrefix<I>(",\n    \"", "\": ");
  }
}

}  // namespace

void AppendJsonExportElement(std::string* out, const storage::EventLineView& event) {
  // The members of the line in their order, each value copied as the line
  // holds it: the download escapes texts by the same rules as the event
  // file. Only the data object is laid out again, one member per line.
  storage::ForEachEventMember([&](auto index) {
    constexpr size_t kIndex = decltype(index)::value;
    constexpr storage::EventMember kMember = storage::kEventMembers[kIndex].member;
    const std::string_view value = storage::MemberJson(event, kMember);
    if (value.empty()) return;  // left out of the line, left out here
    static constexpr auto kPrefix = elementPrefix<kIndex>();
    out->append(kPrefix.chars, sizeof(kPrefix.chars));
    if constexpr (kMember == storage::EventMember::kData) {
      out->append("{\n      ");
      if (event.plain_data) {
        appendPlainDataMembers(out, value);
      } else {
        appendDataMembers(out, value);
      }
      out->append("\n    }");
    } else {
      out->append(value);
    }
  });
  out->append("\n  }");
}

void AppendCsvRecord(std::string* out, const storage::EventLineView& event, std::string* scratch) {
  out->append(event.id_text);
  out->push_back(',');
  // Whole seconds: the fraction is dropped, the zone kept. RFC 3339 texts
  // hold no character that needs quoting.
  const std::string_view ts = event.Timestamp;
  out->append(ts.substr(0, 19));
  out->append(ts.substr(ts.find_first_of("Z+-", 19)));
  out->push_back(',');
  AppendCsvField(out, storage::StringText(event.DeviceIP, scratch));
  out->push_back(',');
  AppendCsvField(out, storage::StringText(event.Command, scratch));
  out->append(event.Success ? ",true," : ",false,");
  if (event.Data.empty()) {
    out->append("null");
  } else {
    // The compact object, as the line holds it; it always holds double
    // quotes, so it is always quoted.
    AppendCsvField(out, event.Data);
  }
  out->push_back(',');
  AppendCsvField(out, storage::StringText(event.Error, scratch));
  out->push_back('\n');
}

void WriteDownload(ResponseWriter& w, const std::string& path, std::string_view content_type,
                   std::string_view file_name, DownloadEncoder& encoder) {
  // The turn comes first: a download waiting for it holds no reader.
  SessionRead turn(w);
  if (!turn.admitted()) return turn.RefuseBusy(kDownloadsBusyText);
  auto reader = openForExport(w, path);
  if (!reader) return;
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Disposition", ContentDisposition(file_name));
  w.WriteHeader(200);

  std::string block;
  block.reserve(kBlockSize + 4096);
  encoder.Open(&block);
  Status written = Ok();
  storage::EventLineView event;
  for (;;) {
    Result<bool> more = (*reader)->NextView(&event);
    if (!more || !*more) break;
    if (turn.Abandoned()) {
      written = Fail(Error("client gone"));
      break;
    }
    encoder.Append(&block, event);
    if (block.size() >= kBlockSize) {
      written = turn.Send(&block);
      if (!written) break;
    }
  }
  if (written) {
    encoder.Close(&block);
    written = w.SendBlock(&block);
    if (written) written = w.Flush();
  }
  // A client that went away simply cuts the download short.
  if (!written) log::Warn("failed to write download", {{"file", std::string(file_name)}, {"error", written.error()}});
}

namespace {

// A made download's temporary folder, removed with what is left in it.
class MadeFolder {
 public:
  explicit MadeFolder(std::string path) : path_(std::move(path)) {}
  ~MadeFolder() {
    Result<std::vector<std::string>> names = platform::ListDir(path_);
    if (names) {
      for (const std::string& name : *names)
        (void)platform::RemoveFile(platform::JoinPath(path_, name));
    }
    if (Status removed = platform::RemoveDir(path_); !removed) {
      log::Warn("could not remove a download's temporary folder", {{"error", removed.error()}});
    }
  }
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void WriteMadeDownload(ResponseWriter& w, const std::string& path, std::string_view content_type,
                       std::string_view file_name, const MakeDownloadFile& make) {
  SessionRead turn(w);
  if (!turn.admitted()) return turn.RefuseBusy(kDownloadsBusyText);
  auto reader = openForExport(w, path);
  if (!reader) return;
  Result<std::string> folder_path = platform::MakeTempDir("linetally-download-");
  if (!folder_path) {
    WriteTextError(w, 500, "could not make the download: " + folder_path.error().message());
    return;
  }
  MadeFolder folder(*folder_path);
  const std::string made_path = platform::JoinPath(folder.path(), "download");
  if (Status made = make(**reader, folder.path(), made_path); !made) {
    WriteTextError(w, 500, "could not make the download: " + made.error().message());
    return;
  }
  reader->reset();
  Result<platform::File> made = platform::File::OpenRead(made_path);
  Result<int64_t> size = made ? made->Size() : Result<int64_t>(Fail(made.error()));
  if (!size) {
    WriteTextError(w, 500, "could not make the download: " + size.error().message());
    return;
  }
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Disposition", ContentDisposition(file_name));
  w.SetHeader("Content-Length", std::to_string(*size));
  w.WriteHeader(200);
  std::string block;
  Status written = Ok();
  for (;;) {
    block.resize(kBlockSize);
    Result<size_t> got = made->Read(block.data(), block.size());
    if (!got) {
      written = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    block.resize(*got);
    written = turn.Send(&block);
    if (!written) break;
  }
  if (written) written = w.Flush();
  if (!written)
    log::Warn("failed to write download",
              {{"file", std::string(file_name)}, {"error", written.error()}});
}

void ExportJSON(ResponseWriter& w, const std::string& path, std::string_view name) {
  JsonDownload encoder;
  WriteDownload(w, path, "application/json", name, encoder);
}

void ExportCSV(ResponseWriter& w, const std::string& path, std::string_view name) {
  CsvDownload encoder;
  WriteDownload(w, path, "text/csv", name, encoder);
}

}  // namespace linetally::handlers
