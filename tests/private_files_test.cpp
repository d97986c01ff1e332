// SPDX-License-Identifier: MIT
// The files the library writes on its own, log files and recordings of received bytes, attacked as
// another local user would: a link planted where the victim's next file will be, a shared folder
// others can write, a folder of someone else's, a folder that is a link. The victim's own file must
// come through untouched, and nothing is written where others could reach it.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <TenvarDevice/SocketData.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnRuntime.h>
#include "Shared/TnLogFiles.h"
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/ReceivedBytesRecording.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAttacker = 65534; // nobody

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string stampNow(const char* format, int secondsAhead) {
    char text[64];
    const time_t when = time(nullptr) + secondsAhead;
    struct tm local {};
    localtime_r(&when, &local);
    strftime(text, sizeof text, format, &local);
    return text;
}

// Runs body in a child process; true when it exits with 0.
bool inChild(const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The attacker plants links as their own user, not as the victim.
bool plantAsAttacker(const fs::path& target, const fs::path& link) {
    return inChild([&] {
        if (setgid(kAttacker) != 0 || setuid(kAttacker) != 0)
            return 2;
        return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 3;
    });
}

enum class Writer { Log, Recording };

struct Attack {
    const char* name;
    Writer writer;
    // Prepares the victim's folder (state/tnd or state/tnd_b) before the victim writes: mode,
    // owner, and whether it is a link to a folder of the attacker's.
    mode_t folderMode;
    uid_t folderOwner;
    bool folderIsLink;
    bool plantLinks; // links at every name the victim's next file may have
    bool expectFile; // the victim writes a private file of its own
};

class PrivateFiles : public ::testing::TestWithParam<Attack> {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as a second user";
        char pattern[] = "/tmp/tn-private-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        chmod(m_root.c_str(), 0755);
        fs::create_directories(m_root / "state");
        m_victimFile = m_root / "victim-notes.txt";
        std::ofstream(m_victimFile) << "the victim's own file\n";
    }
    void TearDown() override {
        if (!m_root.empty())
            fs::remove_all(m_root);
    }

    fs::path m_root;
    fs::path m_victimFile;
};

TEST_P(PrivateFiles, PlantedLinksAndOpenFoldersAreRefused) {
    const Attack& attack = GetParam();
    const fs::path folder = m_root / "state" / (attack.writer == Writer::Log ? "tnd" : "tnd_b");
    const fs::path attackerFolder = m_root / "attacker";
    if (attack.folderIsLink) {
        fs::create_directories(attackerFolder);
        chown(attackerFolder.c_str(), kAttacker, kAttacker);
        chmod(attackerFolder.c_str(), 0777);
        // The victim's state folder is one others may write (not sticky, so the kernel's own guard
        // for links in shared folders does not step in).
        ASSERT_EQ(chmod((m_root / "state").c_str(), 0777), 0);
        ASSERT_TRUE(plantAsAttacker(attackerFolder, folder));
    } else {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), attack.folderOwner, attack.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), attack.folderMode), 0);
    }

    const fs::path written = m_root / "written-path.txt";
    const bool childOK = inChild([&] {
        setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        setenv("TN_CONFIG", "/nonexistent/tndd.plist", 1);
        setenv("TnEnableLogging", "1", 1);
        TnRuntimeInitialize();
        const std::string pid = std::to_string(getpid());
        if (attack.plantLinks) {
            // The names are predictable: the date or time, the program and the process ID.
            for (int ahead = 0; ahead <= 3; ++ahead) {
                const std::string name =
                    attack.writer == Writer::Log
                        ? stampNow("%Y-%m-%d", ahead) + "_" + pid + "_tnd.log"
                        : stampNow("%Y-%m-%d-%H%M%S", ahead) + "_private_files_test_" + pid + ".tndb";
                if (!fs::is_symlink(folder / name) && !plantAsAttacker(m_victimFile, folder / name))
                    return 10;
            }
        }
        if (attack.writer == Writer::Log) {
            TnLog("a line of the victim's log");
        } else {
            __atomic_store_n(&_binaryLoggingEnabled, 1, __ATOMIC_RELAXED);
            Networking::SocketData received("recorded bytes", 14);
            Networking::recordReceivedBytes(received);
            std::ofstream(written) << Networking::recordingPath();
        }
        return 0;
    });
    ASSERT_TRUE(childOK);

    EXPECT_EQ(readFile(m_victimFile), "the victim's own file\n") << "written through a planted link";
    if (attack.folderIsLink) {
        EXPECT_TRUE(fs::is_empty(attackerFolder)) << "written into the attacker's folder";
        return;
    }
    int ownFiles = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (fs::is_symlink(entry.symlink_status()))
            continue;
        ++ownFiles;
        struct stat status {};
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << entry.path();
        const std::string text = readFile(entry.path());
        EXPECT_NE(text.find(attack.writer == Writer::Log ? "a line of the victim's log" : "recorded bytes"),
                  std::string::npos);
    }
    EXPECT_EQ(ownFiles, attack.expectFile ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PrivateFiles,
    ::testing::Values(
        Attack{"LogInAPrivateFolder", Writer::Log, 0700, 0, false, false, true},
        Attack{"LogLinkPlantedInASharedFolder", Writer::Log, 0777, 0, false, true, false},
        Attack{"LogFolderOfAnotherUser", Writer::Log, 0700, kAttacker, false, false, false},
        Attack{"LogFolderIsTheAttackersLink", Writer::Log, 0, 0, true, false, false},
        Attack{"RecordingInAPrivateFolder", Writer::Recording, 0700, 0, false, false, true},
        Attack{"RecordingLinkPlantedInASharedFolder", Writer::Recording, 0777, 0, false, true, false},
        Attack{"RecordingFolderWritableByTheGroup", Writer::Recording, 0770, 0, false, false, false},
        Attack{"RecordingFolderOfAnotherUser", Writer::Recording, 0755, kAttacker, false, false, false},
        Attack{"RecordingFolderIsTheAttackersLink", Writer::Recording, 0, 0, true, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A link left in the user's own folder under the next recording's name is refused too: a new
// recording never opens an existing file.
TEST(PrivateFileOpening, NewFilesNeverFollowOrReuseWhatIsThere) {
    char pattern[] = "/tmp/tn-private-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    std::ofstream(root / "target") << "keep";
    fs::create_symlink(root / "target", root / "link");
    std::string why;
    const int folder = tn::openPrivateDirectory(root.string() + "/", &why);
    ASSERT_GE(folder, 0) << why;
    EXPECT_LT(tn::openPrivateFile(folder, "link", O_APPEND), 0);
    EXPECT_LT(tn::openPrivateFile(folder, "target", O_EXCL), 0);
    EXPECT_LT(tn::openPrivateFile(folder, "../escape", O_APPEND), 0);
    fs::create_hard_link(root / "target", root / "hard");
    EXPECT_LT(tn::openPrivateFile(folder, "hard", O_APPEND), 0) << "a second link to another file";
    const int fd = tn::openPrivateFile(folder, "fresh", O_EXCL);
    EXPECT_GE(fd, 0);
    close(fd);
    close(folder);
    EXPECT_EQ(readFile(root / "target"), "keep");
    fs::remove_all(root);
}

} // namespace
