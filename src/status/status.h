#pragma once
namespace status {
// Rebuilds the extension state cache from what Asterisk knows now.
void InitAsterisk();
}  // namespace status
