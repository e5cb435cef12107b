/*
 * Identifies standard output and standard error by device and inode, to tell whether they are one
 * stream and whether either is the journal's, and supplies the priority prefix for a line's level.
 */
#include "service/LogStreams.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/Errors.h"

namespace {

struct TStreamId {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

TStreamId StreamOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

}  // namespace

TLogStreams DetectLogStreams(const char* journalStream) {
  const TStreamId out = StreamOf(1);
  const TStreamId err = StreamOf(2);
  TLogStreams streams;
  // Both ok flags are needed: two descriptors that fstat refused would otherwise match as 0:0.
  streams.sameStream = out.ok && err.ok && out.dev == err.dev && out.ino == err.ino;
  uintmax_t dev = 0, ino = 0;
  // Both numbers must parse: "8:1234" gives 2, while "8:" gives 1 and leaves both journal flags
  // false.
  if (journalStream && std::sscanf(journalStream, "%ju:%ju", &dev, &ino) == 2) {
    const auto is = [&](const TStreamId& s) { return s.ok && s.dev == dev && s.ino == ino; };
    streams.stdoutJournal = is(out);
    streams.stderrJournal = is(err);
  }
  return streams;
}

TLogStreams DetectLogStreams() {
  return DetectLogStreams(std::getenv("JOURNAL_STREAM"));
}

const char* JournalPrefix(TLogLevel level) {
  switch (level) {
    case TLogLevel::kError:
      return "<3>";
    case TLogLevel::kWarning:
      return "<4>";
    case TLogLevel::kInfo:
      break;
  }
  return "<6>";
}

void ApplyToStandardError(const TLogStreams& streams) {
  Application::SetStandardError(streams.sameStream,
                                streams.stderrJournal ? JournalPrefix(TLogLevel::kError) : "");
}
