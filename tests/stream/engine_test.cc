// The engine layer: contexts, configuration checks, the registry and the
// runner's file shape.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/stream/config_node.h"
#include "internal/stream/config_spec.h"
#include "internal/stream/context.h"
#include "internal/stream/environment.h"
#include "internal/stream/input.h"
#include "internal/stream/pipeline_config.h"
#include "internal/stream/wait_group.h"

namespace linetally::stream {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelWakesAWaiterAndDeadlineEndsIt) {
  // Cancel from another thread while the waiter blocks on its own condition.
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), std::nullopt);
  std::mutex mu;
  std::condition_variable_any cv;
  // The 20ms sleep is meant to let the main thread block inside ctx.Wait before Cancel runs. The
  // test then checks that a blocked waiter is woken by the cancellation, since the predicate it
  // waits on never becomes true.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // A condition-variable wait needs its lock held, so mu is locked before Wait. The lock stays
  // held to the end of the test, and the second Wait below reuses it.
  std::unique_lock<std::mutex> lock(mu);
  Status waited = ctx.Wait(cv, lock, [] { return false; });
  // The thread is joined before any ASSERT. An early return from a failed ASSERT would otherwise
  // destroy a joinable std::thread, and that terminates the process.
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "context canceled");
  EXPECT_TRUE(IsContextError(waited.error()));
  EXPECT_EQ(ctx.Err(), ContextCanceled());

  // This context is never cancelled, so it ends only when its 30ms run out. Err then reports
  // DeadlineExceeded rather than ContextCanceled, which tells the two ways a context can end
  // apart.
  Context timed = Context::WithTimeout(30ms);
  auto start = std::chrono::steady_clock::now();
  timed.WaitUntilDone();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.Err(), DeadlineExceeded());

  // A condition that holds wins over an ended context.
  EXPECT_TRUE(timed.Wait(cv, lock, [] { return true; }).has_value());
}

TEST(WaitGroupTest, WaitEndsWithTheTaskOrTheContext) {
  // The count stays at 1 because nobody calls Done yet. The first Wait can only end through its
  // 20ms context, and the count is left at 1 for the task below.
  WaitGroup wg;
  wg.Add(1);
  Context short_ctx = Context::WithTimeout(20ms);
  Status gave_up = wg.Wait(short_ctx);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error(), DeadlineExceeded());

  // After 20ms the task brings the count from 1 to 0. That lets the second Wait return success
  // well inside its 5s context.
  std::thread task([&] {
    std::this_thread::sleep_for(20ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.Wait(Context::WithTimeout(5s)).has_value());
  task.join();
  // Idle holds only once Done has balanced the earlier Add(1).
  EXPECT_TRUE(wg.Idle());
}

TEST(EndOfInputTest, IsToldApartByItsCodeNotItsWords) {
  // The second check builds an Error whose text is exactly "end of input" and expects it not to
  // count. So IsEndOfInput must test something other than the message.
  EXPECT_TRUE(IsEndOfInput(EndOfInput()));
  EXPECT_FALSE(IsEndOfInput(Error("end of input")));
  EXPECT_FALSE(IsEndOfInput(ContextCanceled()));
}

ConfigSpec sampleSpec() {
  // The spec has one field of each kind the tests need: a required string, a duration whose
  // default is the text "10s", an int defaulting to 3, a bool defaulting to false, an optional
  // string with no default, and an object list of name/command pairs defaulting to empty.
  ConfigSpec spec;
  spec.Stable()
      .Summary("sample")
      .Field(ConfigField::String("address", "where"))
      .Field(ConfigField::Duration("interval", "how often").DefaultText("10s"))
      .Field(ConfigField::Int("retry_count", "how many").DefaultInt(3))
      .Field(ConfigField::Bool("checksum", "whether").DefaultBool(false))
      .Field(ConfigField::String("label", "name").Optional())
      .Field(ConfigField::ObjectList("commands", "what",
                                     {ConfigField::String("name", "n"),
                                      ConfigField::String("command", "c")})
                 .DefaultEmptyList());
  return spec;
}

Result<ParsedConfig> checkYaml(const std::string& yaml) {
  // YAML syntax errors pass through unchanged. Only the spec check prefixes its messages with the
  // path "input.sample".
  Result<ConfigNode> node = ParseYaml(yaml);
  if (!node) return Fail(node.error());
  return sampleSpec().Check(*node, "input.sample");
}

TEST(ConfigSpecTest, RefusesFaultsNamingTheField) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Each case breaks one rule, and the message names the exact place. For example, the second
  // commands element lacks name, so the path is commands[1].name. A misspelt key such as adress is
  // refused, not ignored. An int too large for the type, or with two signs, is refused and quoted
  // as written.
  const Case cases[] = {
      {"interval: 5s", "input.sample.address: field is required"},
      {"address: a\ncommands:\n  - {name: x, command: y}\n  - {command: z}",
       "input.sample.commands[1].name: field is required"},
      {"address: a\ncommands:\n  - {name: x, command: y, extra: 1}",
       "input.sample.commands[0].extra: field not recognised"},
      {"address: a\nadress: b", "input.sample.adress: field not recognised"},
      {"address: [a, b]", "input.sample.address: expected string, got list"},
      {"address: a\nretry_count: three", "input.sample.retry_count: expected int, got \"three\""},
      {"address: a\nretry_count: +-5", "input.sample.retry_count: expected int, got \"+-5\""},
      {"address: a\nretry_count: 99999999999999999999",
       "input.sample.retry_count: expected int, got \"99999999999999999999\""},
      {"address: a\nchecksum: maybe", "input.sample.checksum: expected bool, got \"maybe\""},
      {"address: a\ncommands: {name: x}", "input.sample.commands: expected list, got object"},
      {"address: a\ncommands: [x]", "input.sample.commands[0]: expected object, got string"},
      {"- a\n- b", "input.sample: expected object, got list"},
  };
  for (const Case& c : cases) {
    Result<ParsedConfig> parsed = checkYaml(c.yaml);
    // Streaming c.yaml after each check names the failing case in the test output.
    ASSERT_FALSE(parsed.has_value()) << c.yaml;
    EXPECT_EQ(parsed.error().message(), c.error) << c.yaml;
  }
}

TEST(ConfigSpecTest, FillsDefaultsAndReadsTypedValues) {
  // "True" is read as a bool. "1m30s" is 60s plus 30s, which gives the 90s checked below.
  // retry_count and commands are absent, so they take their defaults of 3 and an empty list.
  // "label:" has no value, so Contains reports the optional field as absent.
  Result<ParsedConfig> parsed =
      checkYaml("address: 127.0.0.1:10010\nchecksum: True\ninterval: 1m30s\nlabel:\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->FieldString("address").value(), "127.0.0.1:10010");
  EXPECT_EQ(parsed->FieldDuration("interval").value(), 90s);
  EXPECT_EQ(parsed->FieldInt("retry_count").value(), 3);
  EXPECT_TRUE(parsed->FieldBool("checksum").value());
  EXPECT_TRUE(parsed->FieldObjectList("commands").value().empty());
  EXPECT_FALSE(parsed->Contains("label"));

  // A duration is read, and refused, when the plug-in asks for it.
  Result<ParsedConfig> bad = checkYaml("address: a\ninterval: soon");
  // Check accepts "soon" because durations are not validated at check time. The configuration
  // stage lets a bad duration through, and the error appears only at FieldDuration.
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->FieldDuration("interval").has_value());
  EXPECT_EQ(bad->FieldDuration("interval").error().message(), "invalid duration \"soon\"");
}

TEST(ConfigSpecTest, FieldsTextShowsTypesDefaultsAndNesting) {
  // Each entry is laid out as the name, then kind and default (or "required") in parentheses, then
  // the description on a line indented four spaces. Duration defaults are quoted, ints bare, and
  // an empty list is shown as []. Fields nested in an object list are indented as well.
  std::string text = sampleSpec().FieldsText();
  EXPECT_NE(text.find("address (string, required)\n    where\n"), std::string::npos) << text;
  EXPECT_NE(text.find("interval (duration, default \"10s\")"), std::string::npos) << text;
  EXPECT_NE(text.find("retry_count (int, default 3)"), std::string::npos) << text;
  EXPECT_NE(text.find("commands (object list, default [])"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    name (string, required)\n"), std::string::npos) << text;
}

TEST(YamlTest, SyntaxErrorsAndDuplicateKeysNameTheLine) {
  Result<ConfigNode> broken = ParseYaml("input:\n  lomadata: {address: [\n");
  ASSERT_FALSE(broken.has_value());
  // rfind with start 0 matches only at position 0, so this checks that the message starts with
  // "yaml: line ".
  EXPECT_EQ(broken.error().message().rfind("yaml: line ", 0), 0u) << broken.error().message();

  Result<ConfigNode> twice = ParseYaml("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "yaml: line 3: duplicate key \"a\"");
}

// A file of a few hundred bytes whose aliases expand to 9^9 values.
std::string aliasBomb() {
  // Anchor a holds 9 strings. Each of b through i is a list of nine aliases to the previous
  // anchor, so b expands to 81 strings, c to 729, and i to 9^9 = 387,420,489. That is far above
  // the 100000-value limit, from a file of a few hundred bytes.
  std::string yaml =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    yaml += std::string(1, name) + ": &" + name + " [";
    // The ternary leaves out the comma before the first alias, giving "[*a,*a,...]".
    for (int i = 0; i < 9; ++i) yaml += std::string(i ? "," : "") + "*" + previous;
    yaml += "]\n";
    previous = name;
  }
  return yaml;
}

TEST(YamlTest, ConfigurationsAreBoundedAfterAliasesAreExpanded) {
  // The 200,000-byte scalar is aliased 50 times, so the text expands to 10,000,000 bytes, above
  // 8,388,608, although the file itself is only about 200 KB. 70 brackets pass the 64-level depth
  // limit and 60 stay under it. The "over 1 MiB" file is kMaxConfigBytes plus the four bytes of
  // "a: " and the line feed.
  std::string long_text(200'000, 'x');
  std::string deep = "a: " + std::string(70, '[') + std::string(70, ']') + "\n";
  std::string near_deep = "a: " + std::string(60, '[') + std::string(60, ']') + "\n";
  const struct {
    const char* name;
    std::string yaml;
    std::string error;  // empty: parses
  } cases[] = {
      {"alias bomb", aliasBomb(),
       "yaml: the configuration expands to more than 100000 values (aliases included)"},
      {"long text used 50 times",
       "t: &t " + long_text +
           "\nl: [*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,"
           "*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t,*t]\n",
       "yaml: the configuration expands to more than 8388608 bytes of text (aliases included)"},
      {"70 levels", deep, "yaml: line 1: nested more than 64 levels deep"},
      {"60 levels", near_deep, ""},
      {"over 1 MiB", "a: " + std::string(kMaxConfigBytes, 'x') + "\n",
       "yaml: the configuration is larger than 1048576 bytes"},
      {"an alias used a few times", "x: &x {k: v}\nl: [*x, *x, *x]\n", ""},
  };
  for (const auto& c : cases) {
    Result<ConfigNode> node = ParseYaml(c.yaml);
    // An empty expected error marks a case that must parse, and continue skips the message check.
    if (c.error.empty()) {
      EXPECT_TRUE(node.has_value()) << c.name << ": " << node.error().message();
      continue;
    }
    ASSERT_FALSE(node.has_value()) << c.name;
    EXPECT_EQ(node.error().message(), c.error) << c.name;
  }
}

// This minimal Input connects and closes successfully, and every Read fails with EndOfInput. The
// constructor below only needs something to return.
class NullInput : public Input {
 public:
  Status Connect(const Context&) override { return Ok(); }
  Result<ReadResult> Read(const Context&) override { return Fail(EndOfInput()); }
  Status Close(const Context&) override { return Ok(); }
};

TEST(EnvironmentTest, RegistersOnceAndChecksBeforeConstructing) {
  // The counter proves NewInput checks the configuration against the spec before calling the
  // constructor. A missing address leaves constructed at 0.
  Environment env;
  int constructed = 0;
  auto constructor = [&](const ParsedConfig& config,
                         const Resources&) -> Result<std::unique_ptr<Input>> {
    ++constructed;
    // Refusing on the address "refuse" shows that a constructor's own error is prefixed with the
    // path given to NewInput, here "inputs[1].sample".
    if (config.FieldString("address").value() == "refuse") return Fail("refused here");
    return std::unique_ptr<Input>(new NullInput());
  };
  ASSERT_TRUE(env.RegisterInput("sample", sampleSpec(), constructor).has_value());
  // A second registration under the same name is refused. Inputs still lists a single plugin.
  Status again = env.RegisterInput("sample", sampleSpec(), constructor);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "input \"sample\" is already registered");
  ASSERT_EQ(env.Inputs().size(), 1u);

  Result<std::unique_ptr<Input>> missing = env.NewInput("sample", ConfigNode::Map(), "input.sample");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "input.sample.address: field is required");
  EXPECT_EQ(constructed, 0);

  ConfigNode refused = ConfigNode::Map();
  refused.Set("address", ConfigNode::Scalar("refuse"));
  Result<std::unique_ptr<Input>> refusal = env.NewInput("sample", refused, "inputs[1].sample");
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().message(), "inputs[1].sample: refused here");

  Result<std::unique_ptr<Input>> unknown = env.NewInput("other", refused, "input.other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "input.other: unknown input type \"other\"");
}

class CountingSink : public Sink {
 public:
  Status Write(const Message&) override { return Ok(); }
  Status Flush() override { return Ok(); }
  uint64_t written() const override { return 0; }
};

TEST(EnvironmentTest, OutputPluginsAreCheckedAgainstTheirSpecAndUnknownOnesNamed) {
  Environment env;
  int constructed = 0;
  auto constructor = [&](const ParsedConfig&, const Resources&) -> Result<std::unique_ptr<Sink>> {
    ++constructed;
    return std::unique_ptr<Sink>(new CountingSink());
  };
  ASSERT_TRUE(env.RegisterOutput("sample", sampleSpec(), constructor).has_value());
  // "file" was never registered by this test, yet a fresh Environment already refuses it. So that
  // name is taken before any test registration.
  EXPECT_EQ(env.RegisterOutput("file", sampleSpec(), constructor).error().message(),
            "output \"file\" is already registered");

  struct Case {
    std::string yaml;
    std::string error;  // empty: built
  };
  for (const Case& c : std::vector<Case>{
           {"output: {sample: {address: a}}", ""},
           {"output: {sample: {}}", "output.sample.address: field is required"},
           {"output: {kafka: {}}", "output.kafka: unknown output type (use stdout, file or sample)"},
       }) {
    // A minimal input is prepended because ParsePipelineConfig fails without one. Every case
    // parses as a plugin output, and an unknown type such as kafka is refused only later, by
    // NewOutput, with a hint listing the known names.
    Result<ConfigNode> with_input = ParseYaml("input: {a: {}}\n" + c.yaml);
    ASSERT_TRUE(with_input.has_value());
    Result<PipelineConfig> config = ParsePipelineConfig(*with_input);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->output.kind, OutputConfig::Kind::kPlugin);
    Result<std::unique_ptr<Sink>> sink =
        env.NewOutput(config->output.type, config->output.config, "output." + config->output.type);
    // Mapping success to "" lets one EXPECT cover both cases, whether an empty string means built
    // or a message means refused.
    EXPECT_EQ(sink ? "" : sink.error().message(), c.error) << c.yaml;
  }
  // Only the first case reaches the constructor. The second fails the spec check and the third
  // names an unknown type.
  EXPECT_EQ(constructed, 1);
}

TEST(PipelineConfigTest, ShapeFaultsNameThePlace) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // The cases cover an empty document, both input and inputs given, an empty inputs list, one
  // entry with two types, a misspelt top-level key, and the built-in file output. That output
  // requires path and refuses unknown fields such as mode.
  const Case cases[] = {
      {"", "input: field is required"},
      {"output: {stdout: {}}", "input: field is required"},
      {"input: {a: {}}\ninputs: [{a: {}}]", "inputs: give either input or inputs, not both"},
      {"inputs: []", "inputs: at least one input is required"},
      {"inputs: [{a: {}}, {a: {}, b: {}}]", "inputs[1]: expected exactly one input type, got 2"},
      {"input: {a: {}}\noutptu: {stdout: {}}", "outptu: field not recognised"},
      {"input: {a: {}}\noutput: {file: {}}", "output.file.path: field is required"},
      {"input: {a: {}}\noutput: {file: {path: x, mode: 1}}", "output.file.mode: field not recognised"},
  };
  for (const Case& c : cases) {
    Result<ConfigNode> root = ParseYaml(c.yaml);
    ASSERT_TRUE(root.has_value()) << c.yaml;
    Result<PipelineConfig> config = ParsePipelineConfig(*root);
    ASSERT_FALSE(config.has_value()) << c.yaml;
    EXPECT_EQ(config.error().message(), c.error) << c.yaml;
  }

  Result<ConfigNode> root = ParseYaml(
      "inputs:\n  - lomadata: {address: a}\n  - lomadata: {address: b}\n"
      "output:\n  file: {path: /tmp/x.jsonl}\n");
  Result<PipelineConfig> config = ParsePipelineConfig(*root);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_EQ(config->inputs.size(), 2u);
  // Each entry of an inputs list gets the path "inputs[i].<type>", the same form used above as the
  // prefix for constructor errors.
  EXPECT_EQ(config->inputs[1].path, "inputs[1].lomadata");
  EXPECT_EQ(config->inputs[1].config.Find("address")->text(), "b");
  EXPECT_EQ(config->output.kind, OutputConfig::Kind::kFile);
  EXPECT_EQ(config->output.path, "/tmp/x.jsonl");
}

}  // namespace
}  // namespace linetally::stream
