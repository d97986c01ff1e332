// SPDX-License-Identifier: MIT
// Logging: levels and switches from every source, file names and lines, the live configuration watch,
// the build banner, and configuration bytes that must be ignored.
//
// Logging state is process-wide and read at initialisation, so every test that needs the library
// initialised runs its body in a forked child with its own environment; the child's log file (found
// by its process ID) is the evidence, and its exit code counts its failed checks.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnLogConfiguration.h"

namespace fs = std::filesystem;

namespace {

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Checks logging from outside, through the files that forked children leave behind, and the
// configuration parser directly, in the test process itself. A test writes configuration or
// preference files, passes runChild an environment and a body, then finds the child's log by its
// process ID and matches the text. The path helpers serve both sides: the child's variables point
// into the same scratch folder the parent writes to, so files meant for start-up must exist before
// runChild. The parser tables at the end need no child, as they turn bytes into values and compare
// the fields. Bodies given to xmlPlist are inserted unescaped, so they must already be valid
// markup unless a test wants otherwise.
std::string xmlPlist(const std::string& body, const char* root = "dict") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><") +
           root + ">" + body + "</" + root + "></plist>\n";
}

// Parses the XML into a tree and serialises that tree again as binary, so both formats of a row
// carry the same values. The input must be well-formed XML.
std::string binaryPlist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // Built from pointer and length, since a binary list can contain zero bytes that would end a C
    // string early.
    std::string result(bytes, length);
    free(bytes);
    plist_free(root);
    return result;
}

// Creates missing parent folders first and replaces earlier contents.
void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A file that cannot be opened reads as an empty string, so callers that care whether it exists
// test that separately.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses local time, as the log's file names and line stamps do.
std::string today() {
    char date[32];
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    return date;
}

// Counts failed checks inside a child, with a message on its stderr (shown by the parent on failure).
int g_childFailures = 0;
// Child bodies use this instead of gtest's checks: a failure that gtest recorded in the child's
// copy of memory would be lost at _exit, whereas this count becomes the exit code.
void childCheck(bool condition, const std::string& what) {
    if (!condition) {
        ++g_childFailures;
        fprintf(stderr, "CHILD CHECK FAILED: %s\n", what.c_str());
    }
}

// A scratch folder per test with the configuration, preferences and state folders of its children.
class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp fills in the X characters in place.
        char pattern[] = "/tmp/tn-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path configPath() const { return m_root / "etc" / "tndd.plist"; }
    // The parent folder is the XDG_STATE_HOME given to children; the library adds "tnd" below it.
    fs::path stateDirectory() const { return m_root / "state" / "tnd"; }
    // The application's preferences: named after the process, which is this test program.
    fs::path preferencesPath() const {
        // The name is cut to 15 characters, the most that Linux keeps of a process name, so a
        // longer test program name still leads to the right file.
        return m_root / "config" / "tnd" /
               (std::string(program_invocation_short_name).substr(0, 15) + ".plist");
    }

    // Forks; the child sets its environment, initialises the library and runs body. Returns the pid.
    pid_t runChild(const Environment& extra, const std::function<void()>& body) {
        // Entries without a value are unset in the child, so settings inherited from the shell
        // that runs the tests cannot change a result.
        Environment environment = {{"XDG_STATE_HOME", (m_root / "state").string()},
                                   {"XDG_CONFIG_HOME", (m_root / "config").string()},
                                   {"TND_CONFIG", configPath().string()},
                                   {"TnEnableLogging", std::nullopt},
                                   {"TnLogLevel", std::nullopt},
                                   {"TnEnableBinaryLogging", std::nullopt},
                                   {"TnBonjourEnabled", std::nullopt},
                                   {"TnLogMaxFileSize", std::nullopt}};
        // Appended last and applied in order, so a test's entry overrides a default of the same
        // name. A TND_CONFIG without a value, for example, removes the path set above.
        environment.insert(environment.end(), extra.begin(), extra.end());
        const fs::path errors = m_root / "child-stderr.txt";
        // Empties the stdio buffers before the fork; otherwise the child would inherit pending
        // output and its own flush would print it a second time.
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The system log copies every line to stderr: keep it out of the test output.
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // From here on the child's stderr, including childCheck messages, goes to the file
            // that the parent quotes on failure.
            dup2(fd, STDERR_FILENO);
            for (const auto& [name, value] : environment) {
                if (value)
                    setenv(name.c_str(), value->c_str(), 1);
                else
                    unsetenv(name.c_str());
            }
            // Has to follow the environment changes, because the settings are read during
            // initialisation.
            TnRuntimeInitialize();
            body();
            fflush(nullptr);
            // _exit skips exit handlers and destructors, so the child neither goes on running
            // gtest nor removes the scratch folder its parent still needs. It does not flush
            // either, hence the call above.
            _exit(g_childFailures);
        }
        int status = 0;
        // Waiting for the end of the child means that its log is complete before a test reads it.
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit code, so WIFEXITED makes a crash count as a
        // failure too. EXPECT is used because the fatal ASSERT form cannot appear in a function
        // that returns a value.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child failed (status " << status << "):\n"
            << readFile(errors);
        return pid;
    }

    // The process ID in the name keeps the logs of several children in one folder apart. An empty
    // result means that no file exists, which differs from a file with nothing in it.
    std::optional<fs::path> logFileOf(pid_t pid, const std::string& name = "tnd") const {
        const fs::path path = stateDirectory() / (today() + "_" + std::to_string(pid) + "_" + name + ".log");
        if (fs::exists(path))
            return path;
        return std::nullopt;
    }

    fs::path m_root;
};

// The single-letter lines the level table's children write, in order.
std::string lettersIn(const std::string& log) {
    // Accepts a stamp followed by exactly one of the six letters, so any other message in the log
    // is passed over.
    static const std::regex letterLine(R"(^\[[0-9-]+\] ([RDIWEA])$)");
    std::string letters;
    std::istringstream lines(log);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, letterLine))
            letters += match[1].str();
    }
    return letters;
}

// One row of the table; the name becomes part of the gtest test name, so it may hold just letters,
// digits and underscores.
struct LevelCase {
    const char* name;
    Environment environment;
    std::string configuration; // file contents; empty: no file
    std::string preferences;   // empty: no file
    std::string expected;      // letters written: Runtime Debug Info Warning Error Always
};

// Logging already derives from testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LoggingLevels : public Logging, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LoggingLevels, SourcesDecideWhatIsWritten) {
    const LevelCase& c = GetParam();
    // Both files are written before the fork, so the child finds them when it initialises.
    if (!c.configuration.empty())
        writeFile(configPath(), c.configuration);
    if (!c.preferences.empty())
        writeFile(preferencesPath(), c.preferences);
    // Messages run from the lowest level to the highest, so each expected string is a tail of
    // "RDIWEA", starting at the level in force.
    const pid_t pid = runChild(c.environment, [] {
        TnLogRuntime("R");
        TnLogDebug("D");
        TnLogInfo("I");
        TnLogWarning("W");
        TnLogError("E");
        TnLog("A");
    });
    const auto file = logFileOf(pid);
    // With nothing to write, the file must not be created at all; an empty one would fail.
    if (c.expected.empty()) {
        EXPECT_FALSE(file.has_value()) << "nothing written, so no file either";
        return;
    }
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(lettersIn(readFile(*file)), c.expected);
}

// Level 2 is Info: Runtime is 0, Debug 1, Warning 3 and Error 4, so this file alone gives "IWEA".
// It is defined before the table because objects in one source file are initialised in order of
// definition.
const std::string kOnAtInfo =
    xmlPlist("<key>TnEnableLogging</key><true/><key>TnLogLevel</key><integer>2</integer>");

// The environment wins over the preferences, and these win over the configuration file. With 4 in
// the file and 1 in the preferences the result is "DIWEA"; with 4 in the environment against 2 and
// 1 it is "EA". Without any level Warning applies, while text that is not a number, such as "abc",
// counts as 0 and lets everything through.
const LevelCase kLevelCases[] = {
    {"OffByDefault", {}, "", "", ""},
    {"EnabledKeepsTheWarningLevel", {{"TnEnableLogging", "1"}}, "", "", "WEA"},
    {"TrueInTheEnvironmentIsOff", {{"TnEnableLogging", "true"}}, "", "", ""},
    {"LevelZeroWritesEverything", {{"TnEnableLogging", "1"}, {"TnLogLevel", "0"}}, "", "", "RDIWEA"},
    {"NonNumericLevelIsZero", {{"TnEnableLogging", "1"}, {"TnLogLevel", "abc"}}, "", "", "RDIWEA"},
    {"LevelAboveAlwaysSilencesEverything", {{"TnEnableLogging", "1"}, {"TnLogLevel", "1025"}}, "", "", ""},
    {"ConfigurationFileSwitchesOn", {}, kOnAtInfo, "", "IWEA"},
    {"BinaryConfigurationFile", {}, binaryPlist(kOnAtInfo), "", "IWEA"},
    {"PreferencesOverrideTheFile",
     {},
     xmlPlist("<key>TnEnableLogging</key><true/><key>TnLogLevel</key><integer>4</integer>"),
     xmlPlist("<key>TnLogLevel</key><integer>1</integer>"),
     "DIWEA"},
    {"EnvironmentOverridesFileAndPreferences",
     {{"TnLogLevel", "4"}},
     kOnAtInfo,
     xmlPlist("<key>TnLogLevel</key><integer>1</integer>"),
     "EA"},
    {"EnvironmentSwitchesTheFileOff", {{"TnEnableLogging", "0"}}, kOnAtInfo, "", ""},
    {"ValuesOfTheWrongTypeAreIgnored",
     {},
     xmlPlist("<key>TnEnableLogging</key><true/><key>TnLogLevel</key><string>0</string>"),
     "",
     "WEA"},
    {"MalformedFileKeepsTheDefaults", {{"TnEnableLogging", "1"}}, "<plist><dict><key>TnLogLevel", "", "WEA"},
};

// Names each test after its row, so a failure shows the case and not an index; the names must
// therefore be unique.
INSTANTIATE_TEST_SUITE_P(Sources, LoggingLevels, ::testing::ValuesIn(kLevelCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Logging, SwitchesForOtherPartsComeFromTheSameSources) {
    writeFile(configPath(),
              xmlPlist("<key>TnBonjourEnabled</key><false/><key>TnEnableBinaryLogging</key><true/>"));
    // With no variables set, both values have to come from the file, and both are the opposite of
    // what the second child expects.
    runChild({}, [] {
        childCheck(TnGetBonjourEnabled() == 0, "Bonjour switched off by the file");
        childCheck(_binaryLoggingEnabled == 1, "binary logging switched on by the file");
    });
    // "yes" does not start with 1, so it switches binary logging off even though the file says
    // true: a variable that is set overrides the file whatever its text.
    runChild({{"TnBonjourEnabled", "1"}, {"TnEnableBinaryLogging", "yes"}}, [] {
        childCheck(TnGetBonjourEnabled() == 1, "Bonjour switched on by the environment");
        childCheck(_binaryLoggingEnabled == 0, "binary logging: only a leading 1 counts");
    });
}

TEST_F(Logging, ConfigurationFileMayBeNamedByEitherVariable) {
    writeFile(configPath(), kOnAtInfo);
    // runChild sets TND_CONFIG by default, so it is removed here to leave TN_CONFIG as the one
    // variable naming the file.
    runChild({{"TND_CONFIG", std::nullopt}, {"TN_CONFIG", configPath().string()}},
             [] { childCheck(TnLogGetLevel() == 2, "level from the file named by TN_CONFIG"); });
    // TND_CONFIG still names the real file. Had the missing file been chosen instead, the level
    // would be the default 3 and not 2.
    runChild({{"TN_CONFIG", "/nonexistent/tndd.plist"}},
             [] { childCheck(TnLogGetLevel() == 2, "TND_CONFIG wins over TN_CONFIG"); });
}

TEST_F(Logging, FileHasItsNameStampsAndOneNewlinePerLine) {
    const pid_t pid = runChild({{"TnEnableLogging", "1"}}, [] {
        TnLog("no newline");
        TnLog("with newline\n");
        // Longer than one line may be: 5119 of the 6000 characters are kept. The message after it
        // shows that a cut line still ends in a newline.
        TnLog("%s", std::string(6000, 'x').c_str());
        TnLog("last");
    });
    const auto file = logFileOf(pid);
    ASSERT_TRUE(file.has_value()) << "expected " << today() << "_" << pid << "_tnd.log in "
                                  << stateDirectory();

    // The stamp is the date, a hyphen and the time as six digits; seconds may reach 60 to allow
    // for a leap second.
    const std::string stamp = R"(\[)" + today() + R"(-[0-2][0-9][0-5][0-9][0-6][0-9]\] )";
    const std::regex expected(stamp + "no newline\n" + stamp + "with newline\n" + stamp + "x{5119}\n" +
                              stamp + "last\n");
    const std::string log = readFile(*file);
    // regex_match has to cover the whole file, so an extra line, a doubled newline or a missing
    // stamp fails the test.
    EXPECT_TRUE(std::regex_match(log, expected)) << log.substr(0, 200);

    // The folders made for the file are private to the user.
    for (const fs::path& folder : {stateDirectory().parent_path(), stateDirectory()}) {
        struct stat status {};
        ASSERT_EQ(stat(folder.c_str(), &status), 0);
        // The mask keeps the set-ID and sticky bits as well, so the mode must be exactly 0700.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(Logging, OutputNamesSelectTheFileAndStayInItsFolder) {
    const pid_t pid = runChild({{"TnEnableLogging", "1"}}, [] {
        TnLogSetOutputFile("demo");
        TnLog("named");
        // A name of 512 characters is not used; its message lands in the default file, as the
        // table below expects.
        TnLogSetOutputFile(std::string(512, 'n').c_str());
        TnLog("too long a name");
        // The slash is turned into an underscore, which makes the name ".._escape" and keeps the
        // file in the log folder.
        TnLogSetOutputFile("../escape");
        TnLog("slashes");
        // Null goes back to the default name.
        TnLogSetOutputFile(nullptr);
        TnLog("again");
    });
    struct Case {
        std::string name;
        std::string letters;
    };
    // The letters are regular expressions. The one for "tnd" wants both messages in that order,
    // with [\s\S]* between them because a dot does not match a newline.
    const Case cases[] = {
        {"demo", "named"}, {"tnd", R"(too long a name\n[\s\S]*again)"}, {".._escape", "slashes"}};
    for (const Case& c : cases) {
        const auto file = logFileOf(pid, c.name);
        ASSERT_TRUE(file.has_value()) << c.name;
        // Reopening the same file appends: the earlier line survives.
        EXPECT_TRUE(std::regex_search(readFile(*file), std::regex(c.letters))) << c.name;
    }
    // This is where "../escape" would lead if it were resolved from the log folder.
    EXPECT_FALSE(fs::exists(m_root / "state" / "escape.log"));
    // Exactly three files, so a stray one made for the overlong name would be noticed.
    EXPECT_EQ(std::distance(fs::directory_iterator(stateDirectory()), fs::directory_iterator()), 3);
}

// A name from a peer with a newline and a fake stamp must not forge a line of the log, nor drive the
// terminal that shows it; tabs and the line's own final newline stay.
TEST_F(Logging, ControlCharactersFromPeersAreShownEscaped) {
    const pid_t pid = runChild({{"TnEnableLogging", "1"}}, [] {
        // The literal is split before "caf" because a hex escape takes in every hex digit that
        // follows, and c, a and f are hex digits.
        TnLog("identity %s\n", "evil\n[2026-01-01-000000] forged line\x1b[2J\rbell\a\tend\xc2\x9b"
                               "caf\xc3\xa9 \xff");
    });
    const auto file = logFileOf(pid);
    ASSERT_TRUE(file.has_value());
    const std::string log = readFile(*file);
    const std::string stamp = R"(\[)" + today() + R"(-[0-9]{6}\] )";
    EXPECT_TRUE(std::regex_match(
        log, std::regex(stamp + R"(identity evil\\n\[2026-01-01-000000\] forged line\\e\[2J\\rbell\\x07)"
                                "\tend"
                                R"(\\u009bcafé \\xff)"
                                "\n")))
        << log;
}

// With a size cap the file is renamed with ".1" once it reaches the cap and a new one is started;
// together they hold the latest lines in order and neither grows past the cap by more than a line.
TEST_F(Logging, FilesRotateAtTheirSizeCap) {
    constexpr int kLines = 1500; // about 150 KB: two rotations at 64 KiB
    const pid_t pid = runChild({{"TnEnableLogging", "1"}, {"TnLogMaxFileSize", "65536"}}, [] {
        for (int i = 0; i < kLines; ++i)
            TnLog("line %05d %s", i, std::string(70, 'r').c_str());
    });
    const auto current = logFileOf(pid);
    ASSERT_TRUE(current.has_value());
    const fs::path previous = current->string() + ".1";
    ASSERT_TRUE(fs::exists(previous));
    // The extra 120 bytes leave room for the one 102-byte line that may cross the cap.
    EXPECT_LE(fs::file_size(*current), 65536u + 120u);
    EXPECT_LE(fs::file_size(previous), 65536u + 120u);
    // The file is renamed only after reaching the cap, so the older one cannot be smaller.
    EXPECT_GE(fs::file_size(previous), 65536u);
    struct stat status {};
    ASSERT_EQ(stat(current->c_str(), &status), 0);
    // The current file was started by a rotation, so this shows that a replacement is as private
    // as its predecessor is meant to be.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    std::vector<int> numbers;
    // The older file comes first, so the numbers should rise without a break across the boundary.
    for (const fs::path& path : {previous, *current}) {
        std::istringstream lines(readFile(path));
        // "line " has five characters and the number is padded to five digits, so the substring is
        // exactly the number; 00643 reads as decimal 643.
        for (std::string line; std::getline(lines, line);)
            numbers.push_back(std::stoi(line.substr(line.find("line ") + 5, 5)));
    }
    ASSERT_FALSE(numbers.empty());
    // The newest line must survive. The first number is left open, because the second rotation
    // replaces the older file and drops the earliest lines.
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "lines lost or out of order at " << i;
}

TEST_F(Logging, AProcessWithoutAHomeWritesNoFile) {
    // The machine may already have this folder, so the test compares before and after instead of
    // expecting it to be absent.
    const bool hadRootLocal = fs::exists("/.local/state/tnd");
    // Both variables that could lead to a state folder are unset, while logging itself stays on.
    runChild({{"HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"TnEnableLogging", "1"}}, [] {
        TnLog("to the system log only");
        childCheck(true, "");
    });
    EXPECT_FALSE(fs::exists(stateDirectory()));
    // With an empty home, a path built by simple joining would start at the root, which is what
    // this guards against.
    EXPECT_EQ(fs::exists("/.local/state/tnd"), hadRootLocal) << "never into the root of the file system";
    EXPECT_FALSE(fs::exists("/Library/Logs/tnd"));
}

TEST_F(Logging, BuildBannerDescribesTheChosenBundle) {
    const fs::path bundle = m_root / "Demo.bundle";
    writeFile(bundle / "Info.plist", xmlPlist("<key>CFBundleExecutable</key><string>demo</string>"
                                              "<key>CFBundleIdentifier</key><string>org.example.demo</string>"
                                              "<key>CFBundleVersion</key><string>1.2.3</string>"));
    const fs::path notABundle = m_root / "empty";
    fs::create_directories(notABundle);
    // The lambda captures by reference, which is fine because the child runs it inside this call
    // while both paths still exist.
    const pid_t pid = runChild({{"TnEnableLogging", "1"}, {"TnLogLevel", "2"}}, [&] {
        TnLogBuildInformationForPlatform(bundle.c_str());
        TnLogBuildInformationForPlatform(notABundle.c_str());
        TnLogBuildInformationForPlatform(nullptr);
    });
    const auto file = logFileOf(pid);
    ASSERT_TRUE(file.has_value());
    const std::string log = readFile(*file);
    // The line of hyphens opens and closes a banner, so the pattern also checks that nothing
    // stands between the version and the closing rule.
    const std::string rule = R"(\] ---------------------------------\n)";
    // A dot does not match a newline, so the four fields must stand on consecutive lines in this
    // order, each after its stamp.
    const std::regex given(rule + R"(.*\] Executable: demo\n.*\] Path: )" + bundle.string() +
                           R"(\n.*\] Identifier: org\.example\.demo\n.*\] Version: 1\.2\.3\n.*)" + rule);
    EXPECT_TRUE(std::regex_search(log, given)) << log;
    // Without a usable bundle (the test program's folder has no Info.plist) the library describes itself.
    const std::regex library(R"(\] Executable: libTenvarDevice\.so\n.*\] Path: .*\n.*\] Identifier: )"
                             R"(org\.tenvar\.TenvarDevice\n.*\] Version: )" TN_VERSION_STRING "\n");
    auto begin = std::sregex_iterator(log.begin(), log.end(), library);
    // Two matches: one for the folder without an Info.plist and one for the null path. The banner
    // for Demo.bundle must not match.
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << log;
}

struct LiveCase {
    const char* name;
    // Tells whether the file exists before the child starts or first appears while it runs.
    bool fileAtStart;
};

class LoggingLive : public Logging, public ::testing::WithParamInterface<LiveCase> {};

// Saves as editors do: a new file renamed over the old one.
void saveByRename(const fs::path& path, const std::string& contents) {
    // The temporary file is in the same folder, so the rename stays within one file system and
    // replaces the target in one step. The path then refers to a different file from the one
    // present at start.
    const fs::path temporary = path.string() + ".tmp";
    writeFile(temporary, contents);
    fs::rename(temporary, path);
}

TEST_P(LoggingLive, AChangedLevelTakesEffectWhileTheMainLoopRuns) {
    // Created in both cases, so that with FileCreatedLater the folder is there at start and just
    // the file is missing.
    fs::create_directories(configPath().parent_path());
    if (GetParam().fileAtStart)
        writeFile(configPath(), kOnAtInfo);
    const fs::path config = configPath();
    const pid_t pid = runChild({}, [&] {
        // 2 comes from kOnAtInfo; 3 is the Warning default that applies without a file.
        const uint32_t initial = GetParam().fileAtStart ? 2u : 3u;
        childCheck(TnLogGetLevel() == initial, "level from the file at start");
        // A burst of saves is read once, after the last one has settled.
        for (int level : {4, 0, 1}) {
            // The three saves follow each other without running the loop in between, so 4 and 0
            // should never be seen. The enabling key is included because in the FileCreatedLater
            // case nothing else turns logging on.
            saveByRename(config, xmlPlist("<key>TnEnableLogging</key><true/><key>TnLogLevel</key><integer>" +
                                          std::to_string(level) + "</integer>"));
        }
        auto loop = tn::RunLoop::main();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Runs the main loop in slices of 0.1 s so that the change can be delivered, and checks
        // the level between them. The loop ends at the new level or after 5 s, on a clock that
        // changes to the system time do not affect.
        while (TnLogGetLevel() != 1 && std::chrono::steady_clock::now() < deadline)
            loop->runInMode(tn::kRunLoopDefaultMode, 0.1, tn::ReturnAfterSourceHandled::No);
        childCheck(TnLogGetLevel() == 1, "the new level within 5 s, got " + std::to_string(TnLogGetLevel()));
    });
    const auto file = logFileOf(pid);
    ASSERT_TRUE(file.has_value());
    const std::string log = readFile(*file);
    // The captured level tells the reloads apart: had each save been read by itself, the list
    // would be 4, 0, 1 and not a single 1.
    const std::regex reload(R"(Logging changed \{ bin: 0, enabled: 1, level: (\d+), bonjour: 1 \})");
    std::vector<std::string> levels;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), reload); it != std::sregex_iterator(); ++it)
        levels.push_back((*it)[1].str());
    // The read at start happens before the library is initialised, so its line goes to the system log
    // only; the whole burst of saves is one more read.
    EXPECT_EQ(levels, std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Watch, LoggingLive,
                         ::testing::Values(LiveCase{"FileReplacedByRename", true},
                                           LiveCase{"FileCreatedLater", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- The configuration reader on its own: bytes in, values out.

struct ParseCase {
    const char* name;
    std::string bytes;
    tn::LogConfigurationValues expected;
};

// Needs no scratch folder or child, because the parser takes bytes and returns values without
// using the process-wide logging state.
class LogConfigurationBytes : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LogConfigurationBytes, ReadsOnlyWellFormedDictionariesOfTheRightTypes) {
    const ParseCase& c = GetParam();
    // Passes pointer and size, so zero bytes inside the input reach the parser and do not cut it
    // short.
    const tn::LogConfigurationValues values =
        tn::parseLogConfiguration(std::as_bytes(std::span(c.bytes.data(), c.bytes.size())));
    // Fields are compared one by one, so a failure names the setting that went wrong; {} in a row
    // stands for a setting the bytes must leave unset.
    EXPECT_EQ(values.level, c.expected.level);
    EXPECT_EQ(values.enabled, c.expected.enabled);
    EXPECT_EQ(values.binaryLogging, c.expected.binaryLogging);
    EXPECT_EQ(values.bonjour, c.expected.bonjour);
    EXPECT_EQ(values.maxFileBytes, c.expected.maxFileBytes);
}

// Covers the level and the three switches. The file size cap is left out and has rows of its own,
// which is why the last field of kAllValues is empty.
const std::string kAllKeys =
    xmlPlist("<key>TnLogLevel</key><integer>1</integer><key>TnEnableLogging</key><true/>"
             "<key>TnEnableBinaryLogging</key><true/><key>TnBonjourEnabled</key><false/>");
const tn::LogConfigurationValues kAllValues{1u, true, true, false, {}};
const tn::LogConfigurationValues kNone{};

// A valid list whose level comes after padding of the given size.
std::string paddedLevel(size_t padding) {
    // The level comes after the padding, so cutting the input at the size limit loses it: 40000
    // characters of padding still give level 1, 41000 give nothing.
    return xmlPlist("<key>Padding</key><string>" + std::string(padding, 'p') +
                    "</string><key>TnLogLevel</key><integer>1</integer>");
}

// A level of -2 wraps to 4294967294, which is 2^32 - 2, and 2.7 is cut to 2, while 1e300 fits no
// 32-bit integer and is dropped. A size cap of 10 is raised to 65536, but -5 is ignored and not
// raised. Dropping the last 10 bytes of a binary list damages the trailer at its end, without
// which it cannot be read.
const ParseCase kParseCases[] = {
    {"XmlWithEveryKey", kAllKeys, kAllValues},
    {"BinaryWithEveryKey", binaryPlist(kAllKeys), kAllValues},
    {"NegativeLevelWrapsLikeAnUnsignedInteger",
     xmlPlist("<key>TnLogLevel</key><integer>-2</integer>"),
     {4294967294u, {}, {}, {}, {}}},
    {"RealLevelIsCut", xmlPlist("<key>TnLogLevel</key><real>2.7</real>"), {2u, {}, {}, {}, {}}},
    {"HugeRealLevelIsIgnored", xmlPlist("<key>TnLogLevel</key><real>1e300</real>"), kNone},
    {"WrongTypesAreIgnored",
     xmlPlist("<key>TnLogLevel</key><string>3</string><key>TnEnableLogging</key><integer>1</integer>"
              "<key>TnBonjourEnabled</key><string>false</string>"),
     kNone},
    {"ArrayRoot", xmlPlist("<integer>1</integer>", "array"), kNone},
    {"Malformed", "<plist><dict><key>TnLogLevel</key><integer>1", kNone},
    {"TruncatedBinary", binaryPlist(kAllKeys).substr(0, binaryPlist(kAllKeys).size() - 10), kNone},
    {"Json", R"({"TnLogLevel": 1})", kNone},
    {"Empty", "", kNone},
    {"Zeros", std::string(64, '\0'), kNone},
    {"JustUnderTheSizeLimit", paddedLevel(40000), {1u, {}, {}, {}, {}}},
    {"OverTheSizeLimitIsCutAndIgnored", paddedLevel(41000), kNone},
    {"FileSizeCap",
     xmlPlist("<key>TnLogMaxFileSize</key><integer>1048576</integer>"),
     {{}, {}, {}, {}, 1048576u}},
    {"TinyFileSizeCapIsRaised",
     xmlPlist("<key>TnLogMaxFileSize</key><integer>10</integer>"),
     {{}, {}, {}, {}, 65536u}},
    {"ZeroOrNegativeFileSizeCapIsIgnored",
     xmlPlist("<key>TnLogMaxFileSize</key><integer>-5</integer><key>Other</key><integer>0</integer>"), kNone},
};

// Row names become test names here too, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Inputs, LogConfigurationBytes, ::testing::ValuesIn(kParseCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
