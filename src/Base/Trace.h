// The debug trace. Callers trace freely: every line is formatted and then
// dropped (the program writes no log), so these are cheap and never fail.
#pragma once

#include "platform/Utf.h"

#include <cstddef>
#include <cstdint>

void TraceOut(WStringView text);
void TraceText(WStringView text);
// "message   source   line"
void TraceSourcePos(WStringView message, WStringView sourcePath, uint64_t line);
// name + "   0x<value>  0x0  0x0  0x0"
void TraceHexValue(WStringView name, uint64_t value);
// Inserts one '%' at position (clamped to 0..length); returns the new length.
size_t InsertPercentChar(WString& text, size_t position);

namespace kv {
// The text with every '%' doubled, as TraceOut prepares it.
WString EscapeTracePercents(WStringView text);
} // namespace kv
