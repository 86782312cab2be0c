#pragma once
#include <string_view>

namespace utils {
// Writes one trace text to standard output, bypassing the logger, in a single write so
// that lines of concurrent writers never interleave, and flushes it at once (together with
// anything TraceOutSoon still holds, so the order on standard output stays the order of
// the calls).
void TraceOut(std::string_view text);
// TraceOut of the text followed by a line end.
void TraceLine(std::string_view line);
// As TraceOut, for the trace of every AMI event and every CRM answer: the text is kept
// whole and in order in standard output's buffer and written within 20 ms by a
// background thread, when the buffer fills, by the next TraceOut, or at the normal end of
// the process (exit, and the fatal and service exit paths flush standard output), so that
// a busy event stream does not cost one write per event. A process killed outright loses
// at most that much delay's worth of trace.
void TraceOutSoon(std::string_view text);
// TraceLine's line, written as TraceOutSoon writes: for progress lines of busy request paths.
void TraceLineSoon(std::string_view line);
// Gives standard output a 64 KiB buffer when it is not a terminal, so that the trace of a
// busy event stream costs a write every hundred or so events instead of every few. Call at
// the start of main, before anything is written; every exit path flushes standard output.
void BufferStandardOutput();
}  // namespace utils
