// SPDX-License-Identifier: MIT
// Unpacking with libarchive into a private folder, and Ed25519 signature checks with OpenSSL.
#include "LanguageBindings/InstallerPackage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "Shared/Platform.h"
#include "Shared/TnSystemCall.h"

namespace tn {

namespace {

// Makes mode 0700 folders, extracts archives into them, and checks one file's Ed25519 signature
// against a configured key. The functions keep no state between calls, and setError lets a caller
// pass null when it does not want the reason. unpackArchive reads the archive twice: the first
// pass judges names, links, types and declared sizes, and the second writes the entries and counts
// the bytes that really arrive. The signature covers the package inside the archive, not the
// archive itself, so unpacking comes before verification and handles content that nothing has
// vouched for yet.
void setError(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
}

// Only an absolute TMPDIR is taken. An unset, empty or relative one gives /tmp, so the result
// never depends on the working directory.
std::string temporaryDirectory() {
    if (const char* directory = getenv("TMPDIR"); directory && directory[0] == '/')
        return directory;
    return "/tmp";
}

// A relative path is safe when no component is empty, "." or ".." and it does not begin with "/".
bool isContainedRelativePath(std::string_view path) {
    // The empty path must be refused here, because the loop below would take it for a harmless
    // trailing component.
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    // The bound is inclusive so that the piece after a final slash is looked at too. For "app/"
    // the second round has start 4 and end 4, an empty component at the end, and passes; for
    // "a//b" the empty component ends at 2, not at 4, and the path is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        // A trailing slash (a folder entry) leaves one empty last component, which is fine.
        if (component == ".." || (component.empty() && end != path.size()) || component == ".")
            return false;
        start = end + 1;
    }
    return true;
}

// Where a link's target leads, seen from the folder that holds the link: it must stay inside.
bool linkStaysInside(std::string_view entryPath, std::string_view target) {
    // An absolute target is refused outright, since counting levels means nothing for it.
    if (target.empty() || target.front() == '/')
        return false;
    // The link's own folder: as many levels below the unpack folder as its path has slashes.
    int depth = 0;
    // For "a/b/link" the depth starts at 2. The target "../../x" takes it to 1, 0 and back to 1,
    // and passes; "../../../x" reaches -1 and is refused.
    for (char c : entryPath)
        depth += c == '/';
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        const std::string_view component = target.substr(start, end - start);
        if (component == "..") {
            // The test comes at every step, not at the end, so a target that climbs out and comes
            // back in, such as "../x" from the top level, is refused as well.
            if (--depth < 0)
                return false;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// Lets unique_ptr free the reader on each early return. Freeing it does not close a descriptor
// given to archive_read_open_fd, so that one is closed by hand.
struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Gives the decoded bytes, or none for text that is not whole Base64 groups. Line breaks, spaces
// and tabs are dropped first, so wrapped text and a final newline are accepted.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
    std::string compact;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            compact += c;
    }
    // The cap also keeps the cast to int below in range, and a length of at least 4 makes the look
    // at the last two characters valid.
    if (compact.empty() || compact.size() % 4 != 0 || compact.size() > 4096)
        return std::nullopt;
    std::vector<unsigned char> bytes(compact.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                       static_cast<int>(compact.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. A 32-byte key is 44
    // characters with one "=": 33 bytes decoded, less 1. A 64-byte signature is 88 characters with
    // two: 66 less 2.
    size_t padding = 0;
    if (compact.back() == '=')
        padding = compact[compact.size() - 2] == '=' ? 2 : 1;
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

// The whole file, read through a descriptor that refuses to follow a link.
std::optional<std::vector<unsigned char>> readSmallFile(const std::string& path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    unsigned char buffer[512];
    for (;;) {
        const ssize_t got = tn::retryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
        // End of file (0) keeps what was gathered; an error or an overrun clears it, so a partial
        // file is never returned. The error test comes first because a negative count must not
        // reach the cast to size_t.
        if (got <= 0 || bytes.size() + static_cast<size_t>(got) > limit) {
            if (got != 0)
                bytes.clear();
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    close(fd);
    return bytes;
}

} // namespace

std::optional<std::string> makePrivateDirectory(const std::string& prefix, std::string* error) {
    char unique[40] = {};
    TenvarDevice::CreateUniqueIdentifier(unique, sizeof unique);
    std::string pattern = temporaryDirectory() + "/" + prefix + unique + "-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        setError(error, std::string("cannot make a private folder in ") + temporaryDirectory() + ": " +
                            strerror(errno));
        return std::nullopt;
    }
    return std::string(buffer.data());
}

bool unpackArchive(const std::string& archivePath, const std::string& directory, size_t maximumBytes,
                   std::string* error) {
    std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. From here
    // on each way out of the first pass has to close the descriptor.
    const int fd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        setError(error, "cannot open the downloaded archive: " + std::string(strerror(errno)));
        return false;
    }
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        close(fd);
        setError(error, std::string("the download is not an archive: ") + archive_error_string(reader.get()));
        return false;
    }
    // Two passes: every entry is judged before a single byte is written, so a refused archive leaves
    // the folder as empty as it was.
    size_t declared = 0;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        const std::string path = name ? name : "";
        if (!isContainedRelativePath(path)) {
            setError(error, "the archive names a path outside its folder: " + path.substr(0, 200));
            close(fd);
            return false;
        }
        // A hard link is tested before the file type, because an archive can record one on an
        // entry that otherwise looks like a regular file.
        if (archive_entry_hardlink(entry)) {
            setError(error, "the archive holds a hard link: " + path.substr(0, 200));
            close(fd);
            return false;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(path, target)) {
                setError(error,
                         "the archive holds a link leading outside its folder: " + path.substr(0, 200));
                close(fd);
                return false;
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            setError(error, "the archive holds a special file: " + path.substr(0, 200));
            close(fd);
            return false;
        }
        const la_int64_t size = archive_entry_size(entry);
        // declared never exceeds maximumBytes, so the subtraction cannot wrap, whereas adding
        // first could overflow. With a maximum of 100 and 60 declared, an entry of 40 passes and
        // one of 41 is refused.
        if (size < 0 || static_cast<uint64_t>(size) > maximumBytes - declared) {
            setError(error, "the archive unpacks to more than the allowed size");
            close(fd);
            return false;
        }
        declared += static_cast<size_t>(size);
    }
    close(fd);
    // The loop stops at whatever is not ARCHIVE_OK, libarchive's warnings included; only a proper
    // end of the archive lets the second pass start.
    if (status != ARCHIVE_EOF) {
        setError(error, std::string("the archive is damaged: ") + archive_error_string(reader.get()));
        return false;
    }

    // A libarchive reader only moves forward, so the second pass needs a new one with the formats
    // and filters enabled again.
    reader.reset(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        setError(error, std::string("cannot reopen the archive: ") + archive_error_string(reader.get()));
        return false;
    }
    std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
    // The checks above already refused these; libarchive refuses them again, and never follows a link
    // it meets on the way to an entry.
    // Entries are placed under the folder's real path (no link on the way), which is absolute, so the
    // absolute-path check is ours alone.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    char* real = realpath(directory.c_str(), nullptr);
    if (!real) {
        setError(error, "the unpack folder is gone");
        return false;
    }
    // realpath allocates its result, so it is copied and then freed before any of the returns
    // below.
    const std::string root = real;
    free(real);
    size_t written = 0;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const std::string relative = archive_entry_pathname(entry);
        const std::string full = root + "/" + relative;
        // The entry carries its destination: the writer has no root folder of its own and would
        // otherwise resolve the name against the working directory.
        archive_entry_set_pathname(entry, full.c_str());
        // Private to the user, whatever the archive says.
        const mode_t type = archive_entry_filetype(entry);
        // Only the owner's execute bit of a file survives: 0755 becomes 0700, 0644 becomes 0600,
        // and set-user-ID bits are dropped. Folders need 0700 so that entries can be created
        // inside them.
        archive_entry_set_perm(entry,
                               type == AE_IFDIR ? 0700 : (archive_entry_perm(entry) & 0100 ? 0700 : 0600));
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            setError(error, std::string("cannot unpack ") + relative.substr(0, 200) + ": " +
                                archive_error_string(writer.get()));
            return false;
        }
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        int read = ARCHIVE_OK;
        while ((read = archive_read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK) {
            // The sizes in the headers may lie; the bytes written are what count.
            if (length > maximumBytes - written) {
                setError(error, "the archive unpacks to more than the allowed size");
                return false;
            }
            written += length;
            // The offset goes along with the block because a sparse entry can skip ranges; writing
            // blocks end to end would shift its content.
            if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK) {
                setError(error, std::string("cannot write ") + relative.substr(0, 200) + ": " +
                                    archive_error_string(writer.get()));
                return false;
            }
        }
        if (read != ARCHIVE_EOF) {
            setError(error, std::string("the archive is damaged: ") + archive_error_string(reader.get()));
            return false;
        }
        // Finishing each entry brings out errors that show only when the file is completed, while
        // its name is still at hand for the message.
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            setError(error, std::string("cannot finish ") + relative.substr(0, 200));
            return false;
        }
    }
    if (status != ARCHIVE_EOF) {
        setError(error, std::string("the archive is damaged: ") + archive_error_string(reader.get()));
        return false;
    }
    // libarchive puts off some work on folders until the close, so success depends on its result
    // too.
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

bool verifyPackageSignature(const std::string& packagePath, const std::string& signaturePath,
                            const std::string& publicKeyBase64, std::string* error) {
    const auto key = decodeBase64(publicKeyBase64);
    // An Ed25519 public key is exactly 32 bytes, so a wrong setting is reported as such before any
    // file is opened.
    if (!key || key->size() != 32) {
        setError(error, "the configured package-signing key is not 32 bytes of Base64");
        return false;
    }
    auto signature = readSmallFile(signaturePath, 4096);
    if (!signature || signature->empty()) {
        setError(error, "the package has no signature");
        return false;
    }
    // Exactly 64 bytes are taken as the raw signature. This cannot be mistaken for the Base64
    // form, which needs 88 characters for 64 bytes.
    if (signature->size() != 64) {
        const auto decoded = decodeBase64(std::string(signature->begin(), signature->end()));
        if (!decoded || decoded->size() != 64) {
            setError(error, "the package's signature is malformed");
            return false;
        }
        signature = decoded;
    }
    const int fd = open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    // The type and size come from the open descriptor, not the path, so they belong to the very
    // file that is mapped. The type test matters because a folder can be opened read-only too.
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0)
            close(fd);
        setError(error, "the archive holds no installer package");
        return false;
    }
    // Ed25519 signs the message whole, so the package is mapped rather than streamed.
    const size_t size = static_cast<size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty package is left unmapped and is verified as an
    // empty message.
    void* mapped = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (size && mapped == MAP_FAILED) {
        setError(error, "cannot read the installer package");
        return false;
    }
    EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Each step runs only if the one before it succeeded, and only a result of exactly 1 counts,
    // since OpenSSL also reports errors with 0 or negative values. The digest stays null because
    // Ed25519 does its own hashing.
    bool good = publicKey && context &&
                EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, publicKey) == 1 &&
                EVP_DigestVerify(context, signature->data(), signature->size(),
                                 static_cast<const unsigned char*>(size ? mapped : ""), size) == 1;
    // Both OpenSSL free functions accept null, so a failed allocation needs no branch of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(publicKey);
    if (size)
        munmap(mapped, size);
    if (!good)
        setError(error, "the installer package's signature does not check out");
    return good;
}

} // namespace tn
