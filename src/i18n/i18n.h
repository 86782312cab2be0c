#pragma once
namespace i18n {
// Loads the message bundle from `i18nPath` or the built-in copies.
void InitBundle();
}  // namespace i18n
