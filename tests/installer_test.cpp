// SPDX-License-Identifier: MIT
// The service installer: its feed reader, its decision at the first observer, and a whole download
// from a local HTTPS server, with every unsafe release refused.
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <openssl/evp.h>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnLocalNotification.h>
#include "LanguageBindings/InstallerPackage.h"
#include "LanguageBindings/TdFirstInstallAddedObserver.h"
#include "LanguageBindings/TnDDownloadInfo.h"
#include "TestEnvironment.h"

namespace fs = std::filesystem;
using tn::InstallerAlert;
using tn::TdFirstInstallAddedObserver;
using tn::TnDDownloadInfo;

namespace {

// The span points into the storage of text and copies nothing, so the string must outlive it. The
// callers pass a named string or a table field, which live past the call.
std::span<const std::byte> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// The sparkle prefix is declared on the root here because the items written by item() use
// sparkle:version without declaring it. An empty argument still gives a well-formed feed, whose
// channel holds a title and no release.
std::string feedWith(const std::string& items) {
    return "<?xml version=\"1.0\"?>\n<rss "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>TnD</title>" +
           items + "</channel></rss>";
}

// Both values go into the XML unescaped, so they must not hold a quote, an ampersand or an angle
// bracket. The version stays text so that a case can pass something like " 12beta".
std::string item(const std::string& url, const std::string& version) {
    return "<item><title>r" + version + "</title><enclosure url=\"" + url + "\" sparkle:version=\"" +
           version + "\"/></item>";
}

// An existing file is replaced. The parent folder must already exist; otherwise the stream fails
// to open and nothing is written, without an error.
void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// A file that cannot be opened reads as an empty string. HttpsServer::requests() leans on this
// when no log has been written yet.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers every question with the next scripted choice and keeps every alert it was shown.
class ScriptedPrompt final : public tn::InstallerPrompt {
  public:
    explicit ScriptedPrompt(std::vector<int> answers) : m_answers(std::move(answers)) {}
    int run(const InstallerAlert& alert) override {
        // The alert is stored before an answer is picked, so a test can count and inspect alerts
        // even when the script has run out.
        alerts.push_back(alert);
        // An alert with at most one button uses up no answer, so a script lists choices for real
        // questions alone. Once the script is used up, the result is 0, the first button. With
        // {0}, the question takes the 0 and a later error alert with just "OK" also gets 0.
        if (alert.buttons.size() <= 1 || m_next >= m_answers.size())
            return 0;
        return m_answers[m_next++];
    }
    std::vector<InstallerAlert> alerts;

  private:
    std::vector<int> m_answers;
    size_t m_next = 0;
};

} // namespace

// ---- The feed reader.

TEST(DownloadFeed, ChoosesTheFirstOfTheGreatestVersions) {
    // An absent release means that initWithData must give no value at all. In the truncated case
    // the first 60 characters end inside the namespace address of the rss start tag, so the parser
    // meets an unclosed root element.
    struct Case {
        const char* what;
        std::string feed;
        std::optional<std::pair<std::string, int>> release;
    } cases[] = {
        {"one item, not a list", feedWith(item("https://h/one.zip", "4")), {{"https://h/one.zip", 4}}},
        {"3, 7, 7, 5",
         feedWith(item("https://h/3", "3") + item("https://h/7a", "7") + item("https://h/7b", "7") +
                  item("https://h/5", "5")),
         {{"https://h/7a", 7}}},
        {"a missing version reads as 0",
         feedWith("<item><enclosure url=\"https://h/z\"/></item>"),
         {{"https://h/z", 0}}},
        {"versions read as leading integers",
         feedWith(item("https://h/a", " 12beta") + item("https://h/b", "9")),
         {{"https://h/a", 12}}},
        {"only negative versions", feedWith(item("https://h/n", "-3")), std::nullopt},
        {"no item", feedWith(""), std::nullopt},
        {"no channel", "<rss><item><enclosure url=\"https://h/x\" sparkle:version=\"1\"/></item></rss>",
         std::nullopt},
        {"not XML", "{\"channel\": 1}", std::nullopt},
        {"truncated", feedWith(item("https://h/t", "1")).substr(0, 60), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = TnDDownloadInfo::initWithData(bytesOf(c.feed));
        // This has to stop the test on a mismatch, since the checks below dereference c.release
        // whenever info holds a value.
        ASSERT_EQ(info.has_value(), c.release.has_value());
        if (info) {
            EXPECT_EQ(info->url(), c.release->first);
            EXPECT_EQ(info->version(), c.release->second);
            EXPECT_EQ(info->filename(), "TnD Manager.pkg");
        }
    }
}

TEST(DownloadFeed, ElementsBecomeDictionariesWithRepeatedNamesAsArrays) {
    // The input mixes the shapes that the conversion must tell apart. Attributes and child
    // elements land in the same dictionary, the second text-only name replaces the first, and the
    // three e elements with attributes become an array in document order. The empty element leaves
    // no key, and the loose text "t" is dropped because mixed also has a child element.
    const std::string text =
        "<root a=\"1\"><name>x</name><name>y</name><list><e k=\"1\"/><e k=\"2\"/><e k=\"3\"/></list>"
        "<empty/><mixed>t<b>u</b></mixed></root>";
    // The smart pointer frees the tree with xmlFreeDoc on each way out, including an early return
    // from the assertion below.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    ASSERT_TRUE(document);
    const nlohmann::json tree = TnDDownloadInfo::dictionaryFromElement(xmlDocGetRootElement(document.get()));
    const nlohmann::json expected = nlohmann::json::parse(
        R"({"a":"1","name":"y","list":{"e":[{"k":"1"},{"k":"2"},{"k":"3"}]},"mixed":{"b":"u"}})");
    EXPECT_EQ(tree, expected) << tree.dump();
}

TEST(DownloadFeed, NeverLoadsWhatTheDocumentNames) {
    // The process id in the name keeps test programs that run at the same time from sharing or
    // deleting each other's file.
    const fs::path secret = fs::temp_directory_path() / ("tnd-feed-secret-" + std::to_string(getpid()));
    writeFile(secret, "SECRET");
    const std::string feed =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + secret.string() +
        "\">]><rss><channel><item><enclosure url=\"https://h/&x;\" sparkle:version=\"1\"/>"
        "</item></channel></rss>";
    const auto info = TnDDownloadInfo::initWithData(bytesOf(feed));
    // Two outcomes pass: the reader may refuse the document, or accept it with the entity left out
    // of the address. It fails only when the file's contents show up in the URL.
    if (info) {
        EXPECT_EQ(info->url().find("SECRET"), std::string::npos) << info->url();
    }
    fs::remove(secret);
}

// ---- Unpacking and signatures, and the whole download over HTTPS.

namespace {

struct ArchiveEntry {
    std::string path;
    std::string contents;
    const char* linkTarget = nullptr; // a symbolic link when set
};

// Entries are written in the order given, and the order matters: the case of a link leading out
// needs its link to come before the file that passes through it. A failed assertion leaves this
// function but not the calling test.
void writeZip(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        if (e.linkTarget) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget);
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size belongs to the header, so it is set before archive_write_header. Links
            // carry no data, so they get neither a size nor a data block.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        }
        archive_write_header(writer, entry);
        if (!e.linkTarget)
            archive_write_data(writer, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// Each object generates its own Ed25519 pair, so a signature made with one does not verify against
// the public key of another. The object owns the key and frees it in its destructor, so hand it
// around by reference.
struct SigningKey {
    EVP_PKEY* key = nullptr;
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    std::string publicBase64() const {
        // A raw Ed25519 public key is 32 bytes. Base64 turns these into 44 characters plus the
        // closing zero byte, which fits the 64-byte buffer, and that zero ends the string
        // returned.
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        unsigned char text[64] = {};
        EVP_EncodeBlock(text, raw, static_cast<int>(length));
        return reinterpret_cast<char*>(text);
    }
    std::string sign(const std::string& message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is named because Ed25519 hashes the message itself. It also signs in one call,
        // which is why there are no update steps.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        EVP_MD_CTX_free(context);
        // The signature is raw binary and may contain zero bytes, so the string is built with its
        // explicit length.
        return std::string(reinterpret_cast<char*>(signature), length);
    }
};

// A self-signed certificate for 127.0.0.1 and a Python HTTPS server serving a folder with it.
class HttpsServer {
  public:
    explicit HttpsServer(const fs::path& work) : m_root(work / "site"), m_log(work / "requests.log") {
        // The feed's folder is made in advance because writeFile() creates no folders; the path
        // must match the one in kFeedPath.
        fs::create_directories(m_root / "downloads/autoupdate/tnd");
        certificate = work / "cert.pem";
        const fs::path key = work / "key.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout '" +
            key.string() + "' -out '" + certificate.string() +
            "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
        // A failing openssl command leaves the server not ready and starts no process. SetUp()
        // then stops the test through ready().
        m_ready = system(command.c_str()) == 0;
        if (!m_ready)
            return;
        int toServer[2], fromServer[2];
        if (pipe(toServer) != 0 || pipe(fromServer) != 0)
            return;
        // Two pipes join parent and child: one feeds the child's standard input, the other carries
        // its standard output back, on which the port number arrives.
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toServer[0], 0);
            dup2(fromServer[1], 1);
            // The child drops its copies of the parent's ends. If it kept the write end of its own
            // input pipe, it would not see end of file when the parent closes m_stdin.
            close(toServer[1]);
            close(fromServer[0]);
            const std::string script = std::string(TN_SOURCE_DIR) + "/tests/support/https_server.py";
            execlp("python3", "python3", script.c_str(), m_root.c_str(), certificate.c_str(), key.c_str(),
                   m_log.c_str(), static_cast<char*>(nullptr));
            // Reached only when python3 could not be started. _exit leaves without running the
            // cleanup inherited from the test process; the parent then reads end of file instead
            // of a port.
            _exit(127);
        }
        close(toServer[0]);
        // The parent must close its own write end, or the read below would wait forever if the
        // child died without printing a port.
        close(fromServer[1]);
        m_stdin = toServer[1];
        FILE* out = fdopen(fromServer[0], "r");
        // The read blocks until the script prints its port, so a constructor that ends ready
        // already knows the address. End of file or other text leaves the server not ready.
        m_ready = out && fscanf(out, "%d", &port) == 1;
        if (out)
            fclose(out);
    }
    ~HttpsServer() {
        if (m_stdin >= 0)
            close(m_stdin);
        // The guard matters because m_pid stays -1 when nothing was forked, and kill(-1, ...)
        // would signal every process the user may signal. Waiting afterwards reaps the child, so
        // table tests that start many servers leave no zombies.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    fs::path file(const std::string& path) const { return m_root / path; }
    std::string requests() const { return readFile(m_log); }

    fs::path certificate;
    int port = 0;

  private:
    fs::path m_root;
    fs::path m_log;
    bool m_ready = false;
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// The C library this test runs with: a real shared object of this machine.
fs::path libraryOfThisProcess() {
    Dl_info info{};
    // The lookup asks which loaded object contains getpid, a C library function, and takes the
    // path of that object.
    dladdr(reinterpret_cast<const void*>(&getpid), &info);
    return info.dli_fname;
}

// The address asks for port 0, so the kernel picks a free one, which getsockname reads back. As
// listen is not called and the socket is closed at once, a connection to that port is refused.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Relative to the server's root folder, so that the same text serves HttpsServer::file() when
// publishing and HttpsServer::url() when downloading.
constexpr const char* kFeedPath = "downloads/autoupdate/tnd/feed_mac.xml";
// The name has to equal what TnDDownloadInfo::filename() returns, because the installer looks for
// this entry in the archive.
constexpr const char* kPackage = "TnD Manager.pkg";

class Installer : public ::testing::Test {
  public:
    // The framework calls this once per test, and table tests call it again for each case, so it
    // rebuilds the folder, server, prompt and settings from scratch. The key and the lists opened
    // and launched carry over between such rounds, since they belong to the fixture object.
    void SetUp() override {
        // Static because temp_directory_path() reads TMPDIR, which is changed a few lines below.
        // Without it, a second call would place the new work folder inside the temporary folder of
        // the round before.
        static const fs::path base = fs::temp_directory_path();
        m_work = base / ("tnd-installer-test-" + std::to_string(getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_work);
        fs::create_directories(m_work / "tmp");
        // The installer's private folders must land here, where
        // expectNothingOutsidePrivateFolders() looks and TearDown() cleans up.
        setenv("TMPDIR", (m_work / "tmp").c_str(), 1);
        server = std::make_unique<HttpsServer>(m_work);
        ASSERT_TRUE(server->ready()) << "the local HTTPS server did not start";

        tn::InstallerSettings settings;
        settings.systemLibraryDirectory = (m_work / "system-lib").string(); // absent: a private copy
        settings.updaterPath = (m_work / "system-lib/tnd-update").string();
        settings.feedURL = server->url(kFeedPath);
        settings.homePage = "https://maker.invalid/";
        settings.extraCertificateFile = server->certificate.string();
        settings.publicKey = key.publicBase64();
        observer().setSettings(settings);
        // Answer 0 is the "Download" button, so by default a test goes straight on to the
        // download.
        prompt = std::make_shared<ScriptedPrompt>(std::vector<int>{0});
        observer().setPrompt(prompt);
        // The target is recorded and no program is started. The callback holds a pointer to this
        // fixture while the observer is shared by the whole process, so the next SetUp() must
        // replace it before it is used again.
        observer().setOpener([this](const std::string& target) -> std::optional<std::string> {
            opened.push_back(target);
            return std::nullopt;
        });
        observer().setLauncher([this](const std::string& program) {
            launched.push_back(program);
            return true;
        });
        // The observer decides once per process. Resetting it lets each test, and each case of a
        // table, trigger the decision anew.
        observer().resetForTesting();
    }
    void TearDown() override {
        // Downloads must end before the folder is removed, because they still write to it. A
        // second call after a table's own TearDown() does no harm, as removing a missing folder is
        // not an error.
        observer().waitForDownloads();
        fs::remove_all(m_work);
    }

    static TdFirstInstallAddedObserver& observer() { return TdFirstInstallAddedObserver::sharedInstance(); }

    // The archive is written in either case. Without feedItems the feed names it as version 7;
    // with them the given items replace that entry, so a case can point elsewhere or change the
    // version.
    void publishRelease(const std::vector<ArchiveEntry>& entries, const std::string& feedItems = {}) {
        writeZip(server->file("release.zip"), entries);
        writeFile(server->file(kFeedPath),
                  feedWith(feedItems.empty() ? item(server->url("release.zip"), "7") : feedItems));
    }
    // The package comes first, so cases can alter entries[0]. The signature is computed here over
    // the original bytes, so changing the contents afterwards makes it stop matching.
    std::vector<ArchiveEntry> signedRelease(const std::string& package = "installer bytes") const {
        return {{kPackage, package}, {std::string(kPackage) + ".sig", key.sign(package)}};
    }

    // Runs the download to its end and delivers what it sent to the main run loop.
    void finishDownloads() {
        // Waiting comes first: if the loop ran first, its 0.2 seconds could pass before the
        // download had sent anything. The loop then keeps going after the first source it handles,
        // so several queued messages get through.
        observer().waitForDownloads();
        tn::RunLoop::main()->runInMode(tn::kRunLoopDefaultMode, 0.2, tn::ReturnAfterSourceHandled::No);
    }
    std::string lastAlert() const { return prompt->alerts.empty() ? "" : prompt->alerts.back().message; }

    // Nothing the release named may exist outside the installer's own folders.
    void expectNothingOutsidePrivateFolders() {
        for (const auto& entry : fs::recursive_directory_iterator(m_work / "tmp")) {
            const std::string relative = fs::relative(entry.path(), m_work / "tmp").string();
            // rfind with position 0 tests for a prefix. Files deeper down pass as well, since
            // their relative path starts with the name of the private folder.
            EXPECT_EQ(relative.rfind("tnd_installer", 0), 0u) << relative;
        }
        // A release is unpacked in tmp/tnd_installer..., two levels below m_work, so both
        // "../../evil" and "up/evil" through a link to "../.." would end up exactly here.
        EXPECT_FALSE(fs::exists(m_work / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/tnd-installer-evil"));
    }

    SigningKey key;
    std::unique_ptr<HttpsServer> server;
    std::shared_ptr<ScriptedPrompt> prompt;
    std::vector<std::string> opened;
    std::vector<std::string> launched;
    fs::path m_work;
};

} // namespace

TEST_F(Installer, SignedReleaseIsUnpackedPrivatelyAndOpened) {
    publishRelease(signedRelease());
    observer().firstInstanceObserved();
    // The question is asked inside firstInstanceObserved() itself, so it is already recorded
    // before the run loop has run.
    ASSERT_EQ(prompt->alerts.size(), 1u);
    EXPECT_EQ(prompt->alerts[0].message, "Tenvar Device Services");
    EXPECT_EQ(
        prompt->alerts[0].informative,
        "Tenvar Device Services is required in order to use a device. Would you like to download and install "
        "it now?");
    // The order of the buttons gives the scripted answers their meaning: 0 downloads, 1 opens the
    // home page, 2 cancels.
    EXPECT_EQ(prompt->alerts[0].buttons, (std::vector<std::string>{"Download", "More Info...", "Cancel"}));
    finishDownloads();
    ASSERT_EQ(opened.size(), 1u) << lastAlert();
    EXPECT_EQ(fs::path(opened[0]).filename(), kPackage);
    EXPECT_EQ(readFile(opened[0]), "installer bytes");
    const fs::path folder = fs::path(opened[0]).parent_path();
    EXPECT_EQ(folder.parent_path(), m_work / "tmp");
    EXPECT_EQ(folder.filename().string().rfind("tnd_installer", 0), 0u);
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    // The umask does not explain this mode: the folder must be closed to group and others whatever
    // the environment sets.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Still one alert, the question: a successful download ends without a second message.
    EXPECT_EQ(prompt->alerts.size(), 1u) << lastAlert();
    expectNothingOutsidePrivateFolders();
}

TEST_F(Installer, UnsafeReleasesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        // Each function runs after SetUp(), as it needs the new server's port and may change
        // settings that SetUp() has just written.
        std::function<void(Installer&)> publish;
        const char* message; // a part of the alert's text
    } cases[] = {
        {"tampered package",
         [](Installer& t) {
             auto entries = t.signedRelease();
             entries[0].contents = "installer bytes, changed";
             t.publishRelease(entries);
         },
         "signature does not check out"},
        {"missing signature",
         [](Installer& t) {
             t.publishRelease({{kPackage, "installer bytes"}});
         },
         "has no signature"},
        {"signature by another key",
         [](Installer& t) {
             // The package and its signature agree with each other here; what fails is the match
             // with the public key in the settings.
             SigningKey other;
             t.publishRelease({{kPackage, "x"}, {std::string(kPackage) + ".sig", other.sign("x")}});
         },
         "signature does not check out"},
        {"../ path",
         [](Installer& t) {
             // The package itself stays correctly signed in the path and link cases built on
             // signedRelease(), so the refusal must come from the added entry.
             auto entries = t.signedRelease();
             entries.push_back({"../../evil", "x"});
             t.publishRelease(entries);
         },
         "outside its folder"},
        {"absolute path",
         [](Installer& t) {
             auto entries = t.signedRelease();
             entries.push_back({"/tmp/tnd-installer-evil", "x"});
             t.publishRelease(entries);
         },
         "outside its folder"},
        {"link leading out",
         [](Installer& t) {
             auto entries = t.signedRelease();
             // The link goes in front so that it would already exist when up/evil is unpacked. The
             // third field is the link target, and "../.." leads from the private folder to
             // m_work.
             entries.insert(entries.begin(), {"up", "", "../.."});
             entries.push_back({"up/evil", "x"});
             t.publishRelease(entries);
         },
         "link leading outside"},
        {"package that is a link to a local file",
         [](Installer& t) {
             // There is no signature either, yet the expected message is about the link, so the
             // link must be refused before the signature is looked for.
             t.publishRelease({{kPackage, "", "/etc/passwd"}});
         },
         "link leading outside"},
        {"oversized feed",
         [](Installer& t) {
             t.publishRelease(t.signedRelease());
             // This replaces the feed just published. 2 << 20 is 2097152 spaces, twice the limit
             // of 1024 KiB. White space after the root element is legal XML, so size is the sole
             // reason to refuse it.
             writeFile(t.server->file(kFeedPath),
                       feedWith(item(t.server->url("release.zip"), "7")) + std::string(2 << 20, ' '));
         },
         "larger than 1024 KiB"},
        {"archive on a plain HTTP address",
         [](Installer& t) {
             // The address points at the HTTPS port but with the plain scheme, so the expected
             // message shows a refusal for the scheme, not a connection that failed.
             t.publishRelease(
                 t.signedRelease(),
                 item("http://127.0.0.1:" + std::to_string(t.server->port) + "/release.zip", "7"));
         },
         "only HTTPS"},
        {"redirect to plain HTTP",
         [](Installer& t) {
             t.publishRelease(t.signedRelease(), item(t.server->url("redirect-http/release.zip"), "7"));
         },
         "failed"},
        {"unreachable server",
         [](Installer&) {
             auto settings = Installer::observer().settings();
             settings.feedURL = "https://127.0.0.1:" + std::to_string(closedPort()) + "/" + kFeedPath;
             observer().setSettings(settings);
         },
         "failed"},
        {"certificate not trusted",
         [](Installer& t) {
             t.publishRelease(t.signedRelease());
             auto settings = observer().settings();
             // The server's certificate is self-signed, so without this extra file no authority
             // vouches for it and the TLS handshake fails.
             settings.extraCertificateFile.clear();
             observer().setSettings(settings);
         },
         "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calling this for each case restores the settings that the case before may have changed
        // and gives it an empty alert list.
        SetUp();
        c.publish(*this);
        observer().firstInstanceObserved();
        finishDownloads();
        EXPECT_TRUE(opened.empty());
        // The first alert is the question, the second the refusal. lastAlert() therefore reads the
        // refusal below.
        ASSERT_EQ(prompt->alerts.size(), 2u);
        EXPECT_NE(lastAlert().find(c.message), std::string::npos) << lastAlert();
        expectNothingOutsidePrivateFolders();
        TearDown();
    }
}

TEST_F(Installer, FeedWithoutReleaseGivesTheUnknownErrorAlert) {
    // An empty channel and a missing channel both parse as XML but hold no release, and the user
    // must see the same alert for either.
    for (const std::string& feed : {feedWith(""), std::string("<rss><title>no channel</title></rss>")}) {
        SetUp();
        writeFile(server->file(kFeedPath), feed);
        observer().firstInstanceObserved();
        finishDownloads();
        ASSERT_EQ(prompt->alerts.size(), 2u);
        EXPECT_EQ(prompt->alerts[1].message, "An unknown error occured");
        EXPECT_EQ(prompt->alerts[1].informative,
                  "Please go to https://maker.invalid/ and download Tenvar Device Services.");
        EXPECT_EQ(prompt->alerts[1].buttons, std::vector<std::string>{"OK"});
        EXPECT_TRUE(opened.empty());
        TearDown();
    }
}

TEST_F(Installer, CancelDownloadsNothingAndMoreInfoOpensTheHomePage) {
    // A valid release is published although nobody should fetch it: with it in place, an empty
    // request log shows that no request was made.
    publishRelease(signedRelease());
    prompt = std::make_shared<ScriptedPrompt>(std::vector<int>{2});
    observer().setPrompt(prompt);
    observer().firstInstanceObserved();
    finishDownloads();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(server->requests(), "");

    prompt = std::make_shared<ScriptedPrompt>(std::vector<int>{1});
    observer().setPrompt(prompt);
    // Without the reset the second call would count as a repeat and ask nothing.
    observer().resetForTesting();
    observer().firstInstanceObserved();
    finishDownloads();
    EXPECT_EQ(opened, std::vector<std::string>{"https://maker.invalid/"});
    EXPECT_EQ(server->requests(), "");
}

TEST_F(Installer, OnlyThePrivateCopyWithoutAServiceAsks) {
    // A library at the system location never prompts.
    auto settings = observer().settings();
    // The system directory becomes the folder of the running program, so the library counts as the
    // system copy and isStandaloneTnD() turns false.
    settings.systemLibraryDirectory = fs::read_symlink("/proc/self/exe").parent_path().string();
    observer().setSettings(settings);
    EXPECT_FALSE(observer().isStandaloneTnD());
    observer().firstInstanceObserved();
    EXPECT_TRUE(prompt->alerts.empty());

    // A private copy with the service installed starts the updater and asks nothing.
    settings.systemLibraryDirectory = (m_work / "system-lib").string();
    fs::create_directories(settings.systemLibraryDirectory);
    // Not loadable: a text file, and an ELF header of another machine.
    const fs::path systemCopy = fs::path(settings.systemLibraryDirectory) / "libTenvarDevice.so.0";
    observer().setSettings(settings);
    EXPECT_TRUE(observer().isStandaloneTnD());
    writeFile(systemCopy, "not a library");
    EXPECT_FALSE(observer().isSystemTnDInstalled());
    // 64 bytes are exactly the header of a 64-bit ELF file.
    std::string header = readFile(libraryOfThisProcess()).substr(0, 64);
    // XOR with 0x7f flips seven bits, so the byte is sure to change: on x86-64 it goes from 0x3e
    // to 0x41. The file still starts like an ELF file but names another machine.
    header[18] = static_cast<char>(header[18] ^ 0x7f); // e_machine
    writeFile(systemCopy, header);
    EXPECT_FALSE(observer().isSystemTnDInstalled());
    writeFile(settings.updaterPath, "#!/bin/sh\n");
    fs::permissions(settings.updaterPath, fs::perms::owner_all);
    // A real shared object of this machine: the C library this test runs with.
    fs::remove(systemCopy);
    // copy_file throws when the target exists, so the altered header has to be removed first.
    fs::copy_file(libraryOfThisProcess(), systemCopy);
    EXPECT_TRUE(observer().isSystemTnDInstalled());
    // The call at the start of this test has already used up the decision, so it must be reset
    // before the updater path can be tried.
    observer().resetForTesting();
    observer().firstInstanceObserved();
    EXPECT_EQ(launched, std::vector<std::string>{settings.updaterPath});
    EXPECT_TRUE(prompt->alerts.empty());

    // With the library but without the updater, the user is asked.
    fs::remove(settings.updaterPath);
    // Answer 2 cancels, so the question can be counted without starting a download.
    prompt = std::make_shared<ScriptedPrompt>(std::vector<int>{2});
    observer().setPrompt(prompt);
    observer().resetForTesting();
    observer().firstInstanceObserved();
    EXPECT_EQ(prompt->alerts.size(), 1u);
}

TEST_F(Installer, OnlyTheFirstObserverOfTheProcessTriggersTheDecision) {
    // Three answers are scripted so that a wrongly repeated question would also be cancelled and
    // show up in the count, not begin a download.
    prompt = std::make_shared<ScriptedPrompt>(std::vector<int>{2, 2, 2});
    observer().setPrompt(prompt);
    // Registering twice must not double the reaction. The count is checked right after the posts,
    // without a run loop, so the observer reacts during the post.
    tn::registerFirstInstallObserver();
    tn::registerFirstInstallObserver();
    TnLocalNotificationPost(kTnFirstObserverAddedNotification, nullptr, nullptr);
    TnLocalNotificationPost(kTnFirstObserverAddedNotification, nullptr, nullptr);
    TnLocalNotificationPost(kTnFirstObserverAddedNotification, nullptr, nullptr);
    EXPECT_EQ(prompt->alerts.size(), 1u);
}

// The system install's updater, as a user runs it: only a newer release is offered, and it is opened
// only when verified.
TEST_F(Installer, UpdaterInstallsOnlyANewerVerifiedRelease) {
    const fs::path bin = m_work / "bin";
    fs::create_directories(bin);
    writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + (m_work / "opened").string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const auto settings = observer().settings();
    const std::string environment = "PATH='" + bin.string() + ":/usr/bin:/bin' TnUpdateFeedURL='" +
                                    settings.feedURL + "' TnUpdateCAFile='" + settings.extraCertificateFile +
                                    "' TnUpdatePublicKey='" + settings.publicKey + "' ";
    const std::string updater = std::string(TN_BUILD_DIR) + "/tools/tnd-update";
    // Standard input comes from /dev/null, so a question from the updater could not hang the test.
    // Error output joins normal output, which is appended to the string.
    auto run = [&](const std::string& arguments, std::string* output) {
        FILE* pipe =
            popen((environment + "'" + updater + "' " + arguments + " </dev/null 2>&1").c_str(), "r");
        char buffer[512];
        // All output is read before pclose, since closing early could leave the updater writing to
        // a broken pipe and change its exit status.
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            *output += buffer;
        const int status = pipe ? pclose(pipe) : -1;
        // -1 stands for a command that could not be started or was ended by a signal. No case
        // expects it, so both show up as failures.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* what;
        const char* version;
        const char* arguments;
        bool tampered;
        int status;
        const char* says;
        bool opens;
    } cases[] = {
        {"older release", "50", "--yes", false, 0, "up to date", false},
        {"newer release, check only", "20000", "--check", false, 0, "Release 20000 is available", false},
        {"newer release", "20000", "--yes", false, 0, "Opened", true},
        {"newer release, tampered", "20000", "--yes", true, 1, "signature does not check out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record of an earlier case is cleared, or a case that must open nothing could find
        // the file left by the one before.
        fs::remove(m_work / "opened");
        auto entries = signedRelease();
        if (c.tampered)
            entries[0].contents += "!";
        publishRelease(entries, item(server->url("release.zip"), c.version));
        std::string output;
        EXPECT_EQ(run(c.arguments, &output), c.status) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_EQ(fs::exists(m_work / "opened"), c.opens) << output;
        if (c.opens) {
            // The inner call yields the path handed to the opener, the outer one the package at
            // that path. The unpacked file must therefore still exist after the updater has
            // exited.
            EXPECT_EQ(readFile(readFile(m_work / "opened")), "installer bytes");
        }
    }
}
