// Where the log's two outputs lead, read once at start: whether standard output and standard
// error are one stream (a shell's 2>&1, a service manager's journal), and whether either is the
// system journal's stream, which reads a line's priority from a "<N>" at its front.
#pragma once

#include <string>

#include "common/LogQueue.h"

struct TLogStreams {
  bool sameStream = false;     // one stream: each line is written once, on standard output
  bool stdoutJournal = false;  // standard output goes to the journal
  bool stderrJournal = false;  // so does standard error
};

// From descriptors 1 and 2 and JOURNAL_STREAM ("DEVICE:INODE" of the stream the service manager
// connected to the journal), as given.
TLogStreams DetectLogStreams(const char* journalStream);
// The same, from this process's environment.
TLogStreams DetectLogStreams();

// "<3>", "<4>" or "<6>": error, warning, the rest.
const char* JournalPrefix(TLogLevel level);

// Sets the error report on standard error (Errors.h) to match.
void ApplyToStandardError(const TLogStreams& streams);
