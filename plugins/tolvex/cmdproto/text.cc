/*
 * Turns command headers and their state enumerations into log text, falling back to decimal
 * numbers for values the schema does not know.
 */
#include "plugins/tolvex/cmdproto/text.h"

#include <google/protobuf/text_format.h>

namespace tolvex::cmdproto {

std::string CompactText(const CommandHeader& header) {
  // Prints the header in protobuf text format on one line, escaping UTF-8 strings for the log.
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(header, &out);
  // Single-line mode ends every field with a blank, the last one included.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string CommandStateName(int state) {
  // The validity check keeps an unknown value from being cast to the enum; such a value is shown
  // as its number, e.g. 8 gives "8".
  if (!::cmdproto::CommandState_IsValid(state)) return std::to_string(state);
  return ::cmdproto::CommandState_Name(static_cast<CommandState>(state));
}

std::string DeliveryStateName(int state) {
  if (!::cmdproto::DeliveryState_IsValid(state)) return std::to_string(state);
  return ::cmdproto::DeliveryState_Name(static_cast<DeliveryState>(state));
}

// Only these four states end a command; everything else, including REBOOT_PENDING, is not final.
bool IsTerminal(int state) {
  return state == CommandState::SUCCEEDED || state == CommandState::FAILED ||
         state == CommandState::TIMED_OUT || state == CommandState::CANCELED;
}

}  // namespace tolvex::cmdproto
