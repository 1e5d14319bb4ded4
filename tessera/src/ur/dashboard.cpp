/*
 * Puts checks between a caller and the dashboard client, so that one call sends at most one line.
 * run takes a known command and its argument, runLine takes free text; both end in send, which
 * tests the form of the line, then the controller's generation, and only then calls the client. An
 * answer is judged by the command's own success texts, or for an unknown command by the absence of
 * a refusal.
 */
#include "tessera/ur/dashboard.h"

#include <cstdio>

namespace
{
// Longer lines are no dashboard command; they are refused, not cut.
constexpr size_t MAX_LINE = 1024;

// Line ends are left in place, so "play\n" reaches sendable and is refused there for 0x0a at byte
// 4.
std::string trimmed(const std::string& text)
{
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

DashboardResult refused(const std::string& why)
{
  DashboardResult result;
  result.message = why;
  return result;
}
}  // namespace

Dashboard::Dashboard(DashboardClient& client, const DashboardDialect& dialect) : client_(client), dialect_(dialect)
{
}

bool Dashboard::sendable(const std::string& line, std::string& why)
{
  if (line.empty())
  {
    why = "An empty dashboard command; nothing sent";
    return false;
  }
  if (line.size() > MAX_LINE)
  {
    why = "A dashboard command of " + std::to_string(line.size()) + " bytes; at most " + std::to_string(MAX_LINE) +
          " are sent; not sent";
    return false;
  }
  for (size_t i = 0; i < line.size(); ++i)
  {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters; with it, UTF-8 text passes.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f)
    {
      // A line end inside would make the server read two commands, the
      // second one unchecked.
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", c);
      why = "The dashboard command '" + line.substr(0, i) + "...' holds the control character " + code + " at byte " +
            std::to_string(i) + "; a command is one line of printable text; not sent";
      return false;
    }
  }
  return true;
}

DashboardResult Dashboard::run(const DashboardCommand& command, const std::string& argument)
{
  const std::string given = trimmed(argument);
  const std::string line = given.empty() ? command.words : command.words + " " + given;
  // "load" with "installation x" would be "load installation x".
  const DashboardCommand* becomes = DashboardDialect::find(line);
  // This compares addresses: the command has to be the very table entry that find returns, as a
  // copy of it would be refused here.
  if (becomes != &command)
    return refused("'" + given + "' would turn '" + command.words + "' into '" + (becomes ? becomes->words : line) +
                   "'; not sent");
  return send(line, &command);
}

DashboardResult Dashboard::runLine(const std::string& text)
{
  const std::string line = trimmed(text);
  const DashboardCommand* command = DashboardDialect::find(line);
  // find ignores case and matches the leading words, so "QUIT now" is caught as well.
  if (command && command->words == "quit")
    return refused("'quit' would end the node's own dashboard connection; not sent");
  return send(line, command);
}

DashboardResult Dashboard::send(const std::string& line, const DashboardCommand* command)
{
  std::string why;
  if (!sendable(line, why))
    return refused(why);
  if (command && !dialect_.offers(*command))
    return refused(dialect_.lacks(*command) + "; not sent");

  const DashboardClient::Answer answer = client_.call(line);
  DashboardResult result;
  // NoAnswer counts as sent, since the controller may have carried the command out.
  result.sent = answer.status != DashboardClient::Answer::Status::NotSent;
  result.message = answer.text;
  if (answer.status != DashboardClient::Answer::Status::Answered)
    return result;
  result.answer = answer.text;
  result.success = command ? command->accepts(answer.text) : !isDashboardRefusal(answer.text);
  return result;
}
