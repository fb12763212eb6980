/*
 * Builds the README text in memory and then writes it to the persist directory. RenderReadme
 * gathers the values from a settings record, ExpandTemplate puts them into the Markdown template,
 * and the Markdown renderer lays out the result. Expansion comes before layout, so lines are
 * wrapped with the real paths in them. GenerateReadmeFile opens the file only once the whole text
 * exists, so a failed render leaves an older README as it was.
 */
#include "internal/config/readme.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "fmt/format.h"
#include "internal/config/atomic_file.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mmarkdown/text.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/html.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

// Serves as the file's name on disk and as the template's name in expansion errors.
constexpr std::string_view kReadmeName = "README.txt";

// Executables carry no extension here and paths are joined with "/", so the README names the
// files exactly as they lie in the persist directory.
constexpr std::string_view kPathSeparator = "/";
constexpr std::string_view kBinaryExtension = "";

// Two blanks at the end of a line are a Markdown hard break, so an editor that trims trailing
// blanks changes the layout. A key used here needs an entry in RenderReadme's map, or rendering
// fails.
constexpr std::string_view kTemplate = R"(# File Structure

This file gives an overview of the purpose of each file in the storage directory.

## Binaries

Binary files appear in the storage directory once the product has updated itself. Run
`{{.ProductSlug}}{{.BinaryExtension}} run -h` to learn more.

* {{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}{{.BinaryExtension}} - exists after a newer
  version has been downloaded; it is used to launch `tool wrun`.
* {{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}-next{{.BinaryExtension}} - the next version,
  which the running version is to upgrade to.  
  It replaces `{{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}{{.BinaryExtension}}` during the
  maintenance window or when the product restarts.
* {{.BinaryPath}}{{.PathSeparator}}{{.ProductSlug}}-previous{{.BinaryExtension}} - the previous
  version, kept after the update has completed.

## Configuration files

* .{{.PathSeparator}}{{.ProductSlug}}.cfg - the configuration file.
* .{{.PathSeparator}}{{.ProductSlug}}-dashboard.json - the authentication information of the
  local dashboard.

## Log files

There are two main log files:

* {{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.run.log - the log of the `run` process.
* {{.LogPath}}{{.PathSeparator}}{{.ProductSlug}}.log - the log of the `tool wrun` process, which
  holds most of the logs.

On macOS the launchctl service writes two more logs:

* {{.LogPath}}{{.PathSeparator}}com.orvixlabs.vellicor.out.log - the standard output of the
  service.
* {{.LogPath}}{{.PathSeparator}}com.orvixlabs.vellicor.err.log - the standard error of the
  service.

## Metrics file

* {{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}.metrics - keeps the metrics served on the
  /metrics endpoint.  
  Removing this file while the product is shut down and then restarting the product resets the
  metric counters, such as request counts and bandwidth usage.

## Runtime files

* {{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}.pid - holds the process id of the `run`
  process.
* {{.RuntimePath}}{{.PathSeparator}}{{.ProductSlug}}-wrun.pid - holds the process id of the
  `tool wrun` process.
)";

// Replaces every "{{.Key}}" of `text` by the escaped value of Key. An action that is not closed
// or names no value fails, naming the template and the line.
merrors::Result<std::string> ExpandTemplate(
    std::string_view name, std::string_view text,
    const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  size_t line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    // With no further "{{", `open` is npos and the length is cut to what remains, so the literal
    // is the rest of the text.
    const std::string_view literal = text.substr(pos, open - pos);
    out += literal;
    // Counted before the action is looked at, so an error names the line on which its "{{" stands.
    line += static_cast<size_t>(std::count(literal.begin(), literal.end(), '\n'));
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return merrors::Fail(merrors::Errorf("template: {}:{}: unclosed action", name, line));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    // The action is matched without trimming: "{{.LogPath}}" looks up "LogPath", while "{{
    // .LogPath }}" starts with a blank and fails.
    auto it = action.starts_with('.') ? values.find(action.substr(1)) : values.end();
    if (it == values.end()) {
      return merrors::Fail(
          merrors::Errorf("template: {}:{}: no value for {}", name, line, mfmt::Quote(action)));
    }
    // The value goes to the output and is not scanned again, so a directory name holding "{{" is
    // not expanded.
    out += mstrings::HTMLEscape(it->second);
    pos = close + 2;
  }
  return out;
}

}  // namespace

std::string_view ReadmeTemplateFile() { return kTemplate; }

merrors::Result<std::string> RenderReadme(const Config& c) {
  const std::map<std::string, std::string, std::less<>> values = {
      {"PathSeparator", std::string(kPathSeparator)},
      {"BinaryPath", c.BinaryDir},
      {"LogPath", c.LogDir},
      {"RuntimePath", c.RuntimeDir},
      {"ProductSlug", std::string(product::ProductSlug())},
      {"BinaryExtension", std::string(kBinaryExtension)},
  };
  auto markdown = ExpandTemplate(kReadmeName, kTemplate, values);
  if (!markdown) return markdown;
  return mmarkdown::RenderText(*markdown, mmarkdown::TextStyle{.width = 79});
}

merrors::Error Config::GenerateReadmeFile() const {
  auto text = RenderReadme(*this);
  if (!text) return text.error();
  const std::string path = mfilepath::Join({persist_path_, std::string(kReadmeName)});
  // O_TRUNC drops an older README's content, whose end a shorter text would otherwise leave
  // behind. The mode counts only when the file is created, and the umask narrows it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::SysError("open", path, errno);
  if (auto err = internal::WriteAll(fd, path, *text)) {
    ::close(fd);
    return err;
  }
  // Some file systems report a failed write only at close, so success is returned only after it.
  if (::close(fd) != 0) return merrors::SysError("close", path, errno);
  return {};
}

}  // namespace vellicor::config
