// Command runner: parses fixed shell lines (";", "&", "&&", "||", ">", ">>",
// "2>", quotes, "*"/"?"/"[...]" in the last part of an unquoted path), records
// every command and answers it from the simulated board.
#include "platform/command.h"

#include <errno.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/host/sim_programs.h"
#include "platform/sim.h"

namespace fs = std::filesystem;

namespace {

// How a command depends on the status of the one before it: ";" and "&" give Always, "&&" IfOk and
// "||" IfFailed.
enum class Join { Always, IfOk, IfFailed };

// One command between separators, with its argument words and output redirection.
struct SimpleCommand {
  Join join = Join::Always;
  std::vector<std::string> argv;
  std::vector<bool> pattern;  // per word: unquoted pattern characters, expanded when run
  std::string redirect;  // stdout into this board file
  bool append = false;
  // Set only by "2>&1"; without it stderr is dropped, and any other "2>" target is ignored.
  bool err_to_out = false;
};

struct Token {
  bool op;
  std::string text;
  bool pattern = false;
};

bool is_pattern_char(char c) { return c == '*' || c == '?' || c == '['; }

// Splits a line into word and operator tokens, handling quotes and backslashes. Returns false for
// syntax it does not simulate: unmatched quotes, a single "|", "<", backticks and parentheses;
// tokens already pushed stay in the vector.
bool tokenize(std::string_view line, std::vector<Token>* tokens) {
  std::string word;
  bool in_word = false;
  bool unquoted_pattern = false, quoted_pattern = false;
  auto end_word = [&] {
    // A word with pattern characters inside quotes too stays as it is.
    if (in_word) tokens->push_back({false, word, unquoted_pattern && !quoted_pattern});
    word.clear();
    in_word = false;
    unquoted_pattern = quoted_pattern = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      // Single-quoted text is copied verbatim, with no escapes.
      const std::string_view quoted = line.substr(i + 1, close - i - 1);
      quoted_pattern = quoted_pattern || std::any_of(quoted.begin(), quoted.end(), is_pattern_char);
      word.append(quoted);
      in_word = true;
      i = close;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Inside double quotes a backslash escapes only ", \, $ and `; before any other character
        // it stays in the word.
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) ++i;
        quoted_pattern = quoted_pattern || is_pattern_char(line[i]);
        word += line[i];
      }
      if (i >= line.size()) return false;
      in_word = true;
    } else if (c == '\\' && next) {
      // A backslash outside quotes takes the next character literally; a trailing lone backslash
      // falls through and is kept as an ordinary character.
      quoted_pattern = quoted_pattern || is_pattern_char(next);
      word += next;
      in_word = true;
      ++i;
    } else if (c == ';' || c == '&' || c == '|' || c == '>') {
      // "2>" is recognized only when the word so far is exactly "2", so "a2>f" is the word "a2"
      // redirected with ">". A directly following "&1" becomes its target word.
      if (c == '>' && in_word && word == "2") {
        word.clear();
        in_word = false;
        tokens->push_back({true, "2>"});
        if (line.substr(i + 1, 2) == "&1") {
          tokens->push_back({false, "&1"});
          i += 2;
        }
        continue;
      }
      end_word();
      if (c == '|' && next != '|') return false;  // pipes are not simulated
      // Doubling gives "&&", "||" and ">>", while ";;" stays two ";" tokens.
      bool doubled = (c == '&' || c == '|' || c == '>') && next == c;
      tokens->push_back({true, std::string(doubled ? 2 : 1, c)});
      if (doubled) ++i;
    } else if (c == '<' || c == '`' || c == '(' || c == ')') {
      return false;
    } else {
      unquoted_pattern = unquoted_pattern || is_pattern_char(c);
      word += c;
      in_word = true;
    }
  }
  end_word();
  return true;
}

// Groups tokens into commands. A redirect operator must be followed by a word, and a command made
// of only a redirect fails the parse. An empty command, e.g. between ";;", is dropped and its join
// is replaced by the next separator's.
bool parse(std::string_view line, std::vector<SimpleCommand>* cmds) {
  std::vector<Token> tokens;
  if (!tokenize(line, &tokens)) return false;
  SimpleCommand cur;
  auto finish = [&](Join next) {
    if (!cur.argv.empty()) cmds->push_back(cur);
    else if (!cur.redirect.empty()) return false;
    cur = SimpleCommand{};
    cur.join = next;
    return true;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!t.op) {
      cur.argv.push_back(t.text);
      cur.pattern.push_back(t.pattern);
      continue;
    }
    if (t.text == ">" || t.text == ">>" || t.text == "2>") {
      if (i + 1 >= tokens.size() || tokens[i + 1].op) return false;
      const std::string& target = tokens[++i].text;
      if (t.text == "2>") cur.err_to_out = cur.err_to_out || target == "&1";
      else {
        // The last ">" or ">>" of a command wins.
        cur.redirect = target;
        cur.append = t.text == ">>";
      }
      continue;
    }
    Join next = t.text == "&&" ? Join::IfOk : t.text == "||" ? Join::IfFailed : Join::Always;
    if (!finish(next)) return false;
  }
  return finish(Join::Always);
}

// With quote set, empty words and words with shell-special characters are wrapped in single quotes
// for the event log, e.g. {"echo", "a b", ""} gives echo 'a b' ''. Answer prefixes are matched
// against the unquoted form.
std::string joined(const std::vector<std::string>& argv, bool quote) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\;&|<>$`()*?") == std::string::npos;
    text += (!quote || plain) ? a : "'" + a + "'";
  }
  return text;
}

// Scripted answers: records "<status> <prefix length> <output length>\n<prefix><output>".
struct Answer {
  std::string prefix, output;
  int status;
};

std::mutex g_answer_mutex;

// Reading stops at the first malformed or truncated record; lengths rather than delimiters let
// prefix and output hold newlines.
std::vector<Answer> read_answers() {
  std::vector<Answer> answers;
  std::string text = sim_read_file(sim_state_path("answers")).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    Answer a;
    size_t plen = 0, olen = 0;
    int used = 0;
    if (std::sscanf(text.c_str() + pos, "%d %zu %zu\n%n", &a.status, &plen, &olen, &used) != 3) break;
    pos += size_t(used);
    if (pos + plen + olen > text.size()) break;
    a.prefix = text.substr(pos, plen);
    a.output = text.substr(pos + plen, olen);
    pos += plen + olen;
    answers.push_back(std::move(a));
  }
  return answers;
}

// Prefix "ls" matches "ls" and "ls -l" but not "lsblk".
bool starts_with_word(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && (text.size() == prefix.size() || text[prefix.size()] == ' ');
}

// Matches the full command line and the line with argv[0] cut to its file name, so prefix "ls -l"
// answers "/bin/ls -l". The longest prefix wins, and through >= a later record of equal length
// replaces an earlier one. argv must not be empty.
const Answer* find_answer(const std::vector<Answer>& answers, const std::vector<std::string>& argv) {
  std::string full = joined(argv, false);
  std::vector<std::string> short_argv = argv;
  short_argv[0] = fs::path(argv[0]).filename().string();
  std::string brief = joined(short_argv, false);
  const Answer* best = nullptr;
  for (const auto& a : answers)
    if ((starts_with_word(full, a.prefix) || starts_with_word(brief, a.prefix)) &&
        (!best || a.prefix.size() >= best->prefix.size()))
      best = &a;
  return best;
}

int write_board_file(const std::string& path, const std::string& data, bool append) {
  // Writes to /dev/null are discarded; GPIO writes go through sim_gpio_write when it handles the
  // path, and anything else becomes a host file. Returns 0 on success and 1 on failure.
  if (path == "/dev/null") return 0;
  int err = 0;
  if (sim_gpio_write(path, data, &err)) return err ? 1 : 0;
  std::string host;
  if (!sim_host_path(path, &host)) return 1;
  std::ofstream out(host, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
  return out ? 0 : 1;
}

// The board paths a pattern word names, sorted, as sh expands them: the pattern in
// the last part only, hidden names only for a pattern starting with "."; the word
// itself when nothing matches.
std::vector<std::string> expand(const std::string& word) {
  const size_t slash = word.rfind('/');
  // "/sys/x/g*" splits into dir "/sys/x/" and pattern "g*", and matches come back with the dir
  // prefix.
  const std::string dir = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  const std::string pattern = word.substr(dir.size());
  std::string host;
  std::vector<std::string> names;
  std::error_code ec;
  // A pattern character in the directory part disables expansion, and a word without a slash is
  // matched in ".".
  if (std::none_of(dir.begin(), dir.end(), is_pattern_char) && !pattern.empty() &&
      sim_host_path(dir.empty() ? "." : dir, &host) && fs::is_directory(host, ec)) {
    for (const auto& entry : fs::directory_iterator(host, ec)) {
      const std::string name = entry.path().filename().string();
      if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) names.push_back(dir + name);
    }
  }
  if (names.empty()) return {word};
  std::sort(names.begin(), names.end());
  return names;
}

SimpleCommand expanded(const SimpleCommand& cmd) {
  SimpleCommand out = cmd;
  out.argv.clear();
  for (size_t i = 0; i < cmd.argv.size(); ++i) {
    if (i < cmd.pattern.size() && cmd.pattern[i]) {
      for (auto& path : expand(cmd.argv[i])) out.argv.push_back(std::move(path));
    } else {
      out.argv.push_back(cmd.argv[i]);
    }
  }
  // After expansion every word is literal.
  out.pattern.assign(out.argv.size(), false);
  return out;
}

// A scripted answer takes precedence over the simulated program and has no stderr. Answers are
// read under the mutex sim_script_command writes under. A failed redirect write returns 1 in place
// of the command's status.
int run_simple(const SimpleCommand& cmd, std::string* out) {
  std::string stdout_text, stderr_text;
  int status;
  std::vector<Answer> answers;
  {
    std::lock_guard lock(g_answer_mutex);
    answers = read_answers();
  }
  if (const Answer* a = find_answer(answers, cmd.argv)) {
    stdout_text = a->output;
    status = a->status;
  } else {
    status = sim_program(cmd.argv, &stdout_text, &stderr_text);
  }
  if (cmd.err_to_out) stdout_text += stderr_text;
  // Redirected output goes only to the file; otherwise the output of successive commands
  // accumulates in *out.
  if (!cmd.redirect.empty()) {
    if (write_board_file(cmd.redirect, stdout_text, cmd.append) != 0) return 1;
  } else if (out) {
    *out += stdout_text;
  }
  return status;
}

int run_all(const std::vector<SimpleCommand>& cmds, std::string* out) {
  int status = 0;
  for (const auto& cmd : cmds) {
    // A skipped command leaves status unchanged, so in "false && a || b" a is skipped and b runs.
    if ((cmd.join == Join::IfOk && status != 0) || (cmd.join == Join::IfFailed && status == 0)) continue;
    // Expanding at run time lets a pattern see files made by earlier commands of the same line,
    // e.g. "touch x1; ls x*".
    status = run_simple(expanded(cmd), out);
  }
  return status;
}

}  // namespace

// Runs argv as one command: no parsing, pattern expansion or redirects, though scripted answers
// still apply. An empty argv or empty program name fails with EINVAL.
int plat_run(const std::vector<std::string>& argv, std::string* out) {
  if (out) out->clear();
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  plat_event("cmd", "%s", joined(argv, true).c_str());
  SimpleCommand cmd;
  cmd.argv = argv;
  return run_simple(cmd, out);
}

int plat_shell(const char* line, std::string* out) {
  if (out) out->clear();
  if (!line) {
    errno = EINVAL;
    return -1;
  }
  plat_event("cmd", "%s", line);
  std::vector<SimpleCommand> cmds;
  // Unsupported syntax fails the whole line with ENOEXEC before any command runs.
  if (!parse(line, &cmds)) {
    errno = ENOEXEC;
    return -1;
  }
  return run_all(cmds, out);
}

// Appends one record in the format read_answers expects, so later records win ties of equal prefix
// length.
void sim_script_command(const char* prefix, const std::string& output, int status) {
  std::string record = std::to_string(status) + " " + std::to_string(std::strlen(prefix)) + " " +
                       std::to_string(output.size()) + "\n" + prefix + output;
  std::lock_guard lock(g_answer_mutex);
  std::string text = sim_read_file(sim_state_path("answers")).value_or("");
  sim_write_file(sim_state_path("answers"), text + record);
}
