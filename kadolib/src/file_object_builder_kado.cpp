// The file object builder: typed object files, the composite adaptation
// and exponential-model files, and raw files, each packed into one blob.
#include "file_object_builder_kado.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>

#include "binary_io_kado.h"
#include "error_kado.h"
#include "file_header_kado.h"
#include "file_io_bsftrans_kado.h"
#include "file_io_kado.h"
#include "file_util_kado.h"
#include "logger_kado.h"
#include "matrix_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// Loads object files of many types and hands each out as a handle that owns one contiguous blob. A
// request resolves the file name, is answered from the cache if it is shared and already loaded,
// and otherwise picks a loader by type name; the loader reads into containers and packs them, or
// takes the raw bytes. A failed load still yields a handle, which carries the error, has a count
// of 0 and stays out of the cache. The cache holds plain pointers without a count of their own, so
// the last release must also remove the entry.
FileObjectHandle::FileObjectHandle()
    : pchDataM(nullptr), iSizeM(0), fValidM(false), ppsPropertiesM(nullptr), iRefCountM(0)
{}

FileObjectHandle::~FileObjectHandle() = default;

FileObjectBuilder::FileObjectBuilder() = default;

// Clearing the map deletes no handle, since it holds plain pointers; a handle still in use stays
// with its holders.
FileObjectBuilder::~FileObjectBuilder() { mapCacheM.clear(); }

namespace {

typedef std::unique_ptr<FileObjectHandle> HandlePtr;

// The handle starts invalid with a count of 0. The unique_ptr owns it until a caller's release()
// passes it out, so an exception on the way deletes it.
HandlePtr NewHandle(ObjectBuilderItf* builder)
{
    HandlePtr handle(new FileObjectHandle());
    handle->builderM = builder;
    return handle;
}

// The bytes of the packed forms, counted in 64 bits: a file may describe an
// object whose blob would not fit the int of a handle's size.
template <class T, class A>
int64_t PackedBytes(KadoLx::vector<T, A> const& v)
{
    // 4 bytes on top of the elements: three floats take 4 + 3 * 4 = 16. The PackedBytes overloads
    // must agree with what pack_memory_kado writes for the same type.
    return 4 + int64_t(v.size()) * int64_t(sizeof(T));
}

template <class T, class A, class B>
int64_t PackedBytes(KadoLx::vector<KadoLx::vector<T, A>, B> const& v)
{
    // The inner vectors each bring their own 4 bytes, even when empty: float vectors of 2 and 0
    // elements give 4 + 12 + 4 = 20.
    int64_t bytes = 4;
    for (KadoLx::vector<T, A> const& inner : v)
        bytes += PackedBytes(inner);
    return bytes;
}

template <class T>
int64_t PackedBytes(Matrix<T> const& m)
{
    // Both dimensions are widened before they are multiplied, so the product cannot wrap in int. A
    // 2 by 3 float matrix takes 8 + 24 = 32 bytes.
    return 8 + int64_t(m.x_size()) * int64_t(m.y_size()) * int64_t(sizeof(T));
}

// Gives the handle a blob of bytes bytes and makes it a loaded handle with
// one holder and an empty property set.  A blob beyond the int range fails
// the handle instead.
bool StartBlob(FileObjectHandle& handle, int64_t bytes, std::string const& file)
{
    // This test comes before the allocation and the cast to int, so a refused object leaves the
    // handle invalid, without data and with a count of 0.
    if (bytes > kMaxPackedBytesKado) {
        KADO_SET_ERROR(handle.errorInfoM,
                       SPrintf("Object in file %s is too large to pack (%s bytes).")
                           << file << std::to_string(bytes),
                       errorBadContentE);
        return false;
    }
    handle.pchDataM = new char[static_cast<size_t>(bytes)];
    handle.iSizeM = static_cast<int>(bytes);
    // The valid flag and the count belong together: release frees the blob only of a valid handle
    // whose count has come down to 0.
    handle.fValidM = true;
    handle.iRefCountM = 1;
    handle.ppsPropertiesM = new ParamSet();
    return true;
}

// Opens one of the composite files and reads its header, which must name
// the expected type.  False when the handle has failed.
bool OpenComposite(FileObjectHandle& handle, std::ifstream& is, std::string const& file,
                   char const* expected, bool& little)
{
    is.open(file.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        KADO_SET_ERROR(handle.errorInfoM, SPrintf("Unable to open file: %s") << file,
                       errorFileAccessE);
        return false;
    }
    std::string type;
    ParamSet dropped;
    ErrorInfo err;
    // The header supplies the byte order that the reads of the body need, and leaves the stream at
    // the first part. Its parameters are dropped, so they don't appear in the handle's property
    // set.
    if (!read_header(is, type, little, &dropped, &err)) {
        KADO_COPY_ERROR(handle.errorInfoM, err, SPrintf("could not header from file %s.") << file);
        return false;
    }
    // The parts are read by a fixed layout for each type, so a file of another type must stop
    // here, before its body is taken for something else.
    if (type != expected) {
        KADO_SET_ERROR(handle.errorInfoM,
                       SPrintf("Wrong header %s (expected %s) in file %s")
                           << type << expected << file,
                       errorBadContentE);
        return false;
    }
    return true;
}

// Reads one vector or matrix body of a composite file; a failure is put
// into the handle behind the context line "could not <what> from file".
template <class C>
bool ReadPart(FileObjectHandle& handle, C& part, std::istream& is, bool little,
              std::string const& context)
{
    ErrorInfo err;
    // The parts follow each other in one stream, so a caller must stop at the first false; a later
    // part would start at the wrong place.
    if (read_body_file_io_kado(part, is, little, &err)) return true;
    KADO_COPY_ERROR(handle.errorInfoM, err, context);
    return false;
}

// The leading int32 or float32 of a composite file.
template <class T, class Read>
bool ReadLeading(FileObjectHandle& handle, T& value, std::istream& is, bool little,
                 std::string const& file, Read read)
{
    bool ok = false;
    // The value is assigned even when the read fails, so it may be used only after a true result.
    value = read(is, &ok, little);
    if (!ok)
        KADO_SET_ERROR(handle.errorInfoM, SPrintf("Failed binary read in file %s") << file,
                       errorGenericE);
    return ok;
}

// Packs the leading 4 bytes (when given) and the parts, in order, into one
// blob of the handle, which then holds the loaded object.
template <class... Parts>
void PackParts(FileObjectHandle& handle, std::string const& file, void const* leading,
               Parts&... parts)
{
    // The sizes are summed before anything is allocated. A leading int32 with float vectors of 2,
    // 2 and 1 elements needs 4 + 12 + 12 + 8 = 36 bytes.
    int64_t const bytes = (leading ? 4 : 0) + (PackedBytes(parts) + ...);
    if (!StartBlob(handle, bytes, file)) return;
    char* const blob = handle.pchDataM;
    // This is both the number of bytes written and the offset of the next part. The comma fold
    // below runs from left to right, so the parts lie in the blob in argument order.
    int nb = 0;
    if (leading) {
        std::memcpy(blob, leading, 4);
        nb = 4;
    }
    ((nb += pack_memory_kado(parts, blob + nb)), ...);
    // The blob was sized ahead of the packing, so both must come to the same number; a change to a
    // packed form has to be made in PackedBytes as well.
    int const size = handle.iSizeM;
    KADO_ASSERT(nb == size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and releases.

ObjectBuilderHandle* FileObjectBuilder::create(std::string const& name, ParamSet const& params,
                                               std::string const& type, bool share)
{
    // A name of unknown origin that climbs out of its folder or names a
    // command or stream reads as empty; only a regular file is opened (a
    // FIFO or a device would block or never end).
    std::string const file = params.find_filename(name, "");
    // Failures of this kind are reported in a handle and not by a null pointer, so the caller can
    // read the error and then release the handle as usual.
    if (file.empty()) {
        HandlePtr handle = NewHandle(this);
        // An empty file name has two causes. If the entry holds text, the name was refused;
        // otherwise the entry is missing or itself empty.
        if (!params.find_string(name, "").empty()) {
            handle->errorInfoM.set_error(
                (SPrintf("Refused file name in param set for %s.") << name).str(), errorFileAccessE,
                KADO_HERE);
        } else {
            handle->errorInfoM.set_error(
                (SPrintf("Missing entry in param set for %s.") << name).str(), errorMissingObjectE,
                KADO_HERE);
        }
        return handle.release();
    }
    // A file that does not exist passes this test and fails in the loader, which reports that it
    // cannot be read.
    if (ExistFileG(file) && !IsRegularFileG(file)) {
        HandlePtr handle = NewHandle(this);
        handle->errorInfoM.set_error((SPrintf("Not a regular file: %s") << file).str(),
                                     errorFileAccessE, KADO_HERE);
        return handle.release();
    }
    // The type is part of the key: one file requested as "ArcGraph" and as "binaryblob" gives two
    // separate handles.
    Key const key(file, type);
    if (share) {
        // A hit reads nothing from the file, so a change on disk goes unseen as long as the shared
        // handle has a holder.
        auto const hit = mapCacheM.find(key);
        if (hit != mapCacheM.end()) {
            ++hit->second->iRefCountM;
            return hit->second;
        }
    }

    typedef FileObjectHandle* (FileObjectBuilder::*Loader)(std::string const&, ParamSet const&);
    struct Entry {
        char const* type;
        Loader load;
    };
    // The type must match a row exactly. The long rows use Long32 and ULong32, because the width
    // of the built-in long differs between platforms.
    static Entry const loaders[] = {
        {"vector_float", &FileObjectBuilder::create_object<KadoLx::vector<float>>},
        {"vector_vector_float",
         &FileObjectBuilder::create_object<KadoLx::vector<KadoLx::vector<float>>>},
        {"vector_double", &FileObjectBuilder::create_object<KadoLx::vector<double>>},
        {"vector_char", &FileObjectBuilder::create_object<KadoLx::vector<char>>},
        {"vector_signed_char", &FileObjectBuilder::create_object<KadoLx::vector<signed char>>},
        {"vector_unsigned_char", &FileObjectBuilder::create_object<KadoLx::vector<unsigned char>>},
        {"vector_short", &FileObjectBuilder::create_object<KadoLx::vector<short>>},
        {"vector_unsigned_short",
         &FileObjectBuilder::create_object<KadoLx::vector<unsigned short>>},
        {"vector_int", &FileObjectBuilder::create_object<KadoLx::vector<int>>},
        {"vector_unsigned_int", &FileObjectBuilder::create_object<KadoLx::vector<unsigned int>>},
        {"vector_long", &FileObjectBuilder::create_object<KadoLx::vector<Long32>>},
        {"vector_unsigned_long", &FileObjectBuilder::create_object<KadoLx::vector<ULong32>>},
        {"matrix_float", &FileObjectBuilder::create_object<Matrix<float>>},
        {"matrix_double", &FileObjectBuilder::create_object<Matrix<double>>},
        {"matrix_char", &FileObjectBuilder::create_object<Matrix<char>>},
        {"matrix_signed_char", &FileObjectBuilder::create_object<Matrix<signed char>>},
        {"matrix_unsigned_char", &FileObjectBuilder::create_object<Matrix<unsigned char>>},
        {"matrix_short", &FileObjectBuilder::create_object<Matrix<short>>},
        {"matrix_unsigned_short", &FileObjectBuilder::create_object<Matrix<unsigned short>>},
        {"matrix_int", &FileObjectBuilder::create_object<Matrix<int>>},
        {"matrix_unsigned_int", &FileObjectBuilder::create_object<Matrix<unsigned int>>},
        {"matrix_long", &FileObjectBuilder::create_object<Matrix<Long32>>},
        {"matrix_unsigned_long", &FileObjectBuilder::create_object<Matrix<ULong32>>},
        {"ExpModel", &FileObjectBuilder::create_expmodel},
        {"FmllrStats", &FileObjectBuilder::create_fmllrstats},
        {"FmllrPrior", &FileObjectBuilder::create_fmllrprior},
        {"ArcGraph", &FileObjectBuilder::create_binaryblob},
        {"binaryblob", &FileObjectBuilder::create_binaryblob},
        {"vector_bsftrans_treenode", &FileObjectBuilder::create_object<KadoLx::vector<TreeNode>>},
    };
    Loader load = nullptr;
    for (Entry const& entry : loaders) {
        if (type == entry.type) {
            load = entry.load;
            break;
        }
    }
    // An unknown type is the one case that returns null; its message goes to the log, as there is
    // no handle to carry it.
    if (!load) {
        KADO_TRACE(*getLogger(), ERROR, SPrintf("Unsupported object type: %s") << type);
        return nullptr;
    }

    FileObjectHandle* handle = (this->*load)(file, params);
    // A failed handle is not cached, so the next request for the same file tries the load again.
    if (handle->fail()) return handle;
    handle->szFileM = file;
    handle->szTypeM = type;
    // A shared request gets here only after the lookup missed, so no live entry is replaced. The
    // map adds nothing to the count, which stays at 1 for the caller.
    if (share) mapCacheM[key] = handle;
    return handle;
}

// Gives back one reference; call it once for each handle that create returned, failed ones
// included. Null is accepted and ignored.
bool FileObjectBuilder::release(ObjectBuilderHandle* handle)
{
    if (!handle) return true;
    FileObjectHandle* own = dynamic_cast<FileObjectHandle*>(handle);
    KADO_ASSERT(own);
    // A loaded handle with one holder goes from 1 to 0, is emptied and then deleted. With two
    // holders it goes from 2 to 1 and stays. A failed handle goes from 0 to -1: it has no blob to
    // free, but the test for <= 0 at the end still deletes it.
    --own->iRefCountM;
    if (own->fValidM && own->iRefCountM == 0) {
        delete[] own->pchDataM;
        own->pchDataM = nullptr;
        delete own->ppsPropertiesM;
        own->ppsPropertiesM = nullptr;
        own->iSizeM = 0;
        own->fValidM = false;
        // Only the entry of this very handle: a private handle of the same
        // file and type leaves the shared one cached.
        auto const entry = mapCacheM.find(Key(own->szFileM, own->szTypeM));
        if (entry != mapCacheM.end() && entry->second == own) mapCacheM.erase(entry);
    }
    if (own->iRefCountM <= 0) delete own;
    return true;
}

// ---------------------------------------------------------------------------
// Loaders.

template <class C>
FileObjectHandle* FileObjectBuilder::create_object(std::string const& file, ParamSet const&)
{
    HandlePtr handle = NewHandle(this);
    C object;
    ErrorInfo err;
    // The whole object is read into its container before it is packed, so container and blob are
    // in memory together for a while.
    if (!read_file_kado(object, file, nullptr, &err)) {
        KADO_COPY_ERROR(handle->errorInfoM, err, SPrintf("could not read file %s.") << file);
        return handle.release();
    }
    // An object that is too large is reported in the handle, so success and failure return the
    // same way.
    PackParts(*handle, file, nullptr, object);
    return handle.release();
}

// One line per element type yields both the vector and the matrix loader. The nested float vector
// and the TreeNode vector are written out separately, as they have no matrix form in the table.
#define KADO_FILE_OBJECT_INSTANCES(T)                                                          \
    template FileObjectHandle* FileObjectBuilder::create_object<KadoLx::vector<T>>(            \
        std::string const&, ParamSet const&);                                                  \
    template FileObjectHandle* FileObjectBuilder::create_object<Matrix<T>>(std::string const&, \
                                                                           ParamSet const&);

KADO_FILE_OBJECT_INSTANCES(float)
KADO_FILE_OBJECT_INSTANCES(double)
KADO_FILE_OBJECT_INSTANCES(char)
KADO_FILE_OBJECT_INSTANCES(signed char)
KADO_FILE_OBJECT_INSTANCES(unsigned char)
KADO_FILE_OBJECT_INSTANCES(short)
KADO_FILE_OBJECT_INSTANCES(unsigned short)
KADO_FILE_OBJECT_INSTANCES(int)
KADO_FILE_OBJECT_INSTANCES(unsigned int)
KADO_FILE_OBJECT_INSTANCES(Long32)
KADO_FILE_OBJECT_INSTANCES(ULong32)

#undef KADO_FILE_OBJECT_INSTANCES

template FileObjectHandle* FileObjectBuilder::create_object<KadoLx::vector<KadoLx::vector<float>>>(
    std::string const&, ParamSet const&);
template FileObjectHandle* FileObjectBuilder::create_object<KadoLx::vector<TreeNode>>(
    std::string const&, ParamSet const&);

FileObjectHandle* FileObjectBuilder::create_fmllrprior(std::string const& file, ParamSet const&)
{
    HandlePtr handle = NewHandle(this);
    std::ifstream is;
    bool little = false;
    if (!OpenComposite(*handle, is, file, "FmllrPrior", little)) return handle.release();
    int32_t count = 0;
    KadoLx::vector<float> d, y, k;
    // The chain stops at the first read that fails, so the handle keeps the error of that part.
    // Its order is the order of the parts in the file.
    if (!ReadLeading(*handle, count, is, little, file, ReadIntG) ||
        !ReadPart(*handle, d, is, little, SPrintf("could not D from file %s.") << file) ||
        !ReadPart(*handle, y, is, little, SPrintf("could not Y from file %s.") << file) ||
        !ReadPart(*handle, k, is, little, SPrintf("could not k from file %s.") << file))
        return handle.release();
    is.close();
    PackParts(*handle, file, &count, d, y, k);
    return handle.release();
}

// Works like create_fmllrprior, but with a leading float and two matrices. A 2 by 2 and a 1 by 2
// matrix pack into 4 + 24 + 16 = 44 bytes.
FileObjectHandle* FileObjectBuilder::create_fmllrstats(std::string const& file, ParamSet const&)
{
    HandlePtr handle = NewHandle(this);
    std::ifstream is;
    bool little = false;
    if (!OpenComposite(*handle, is, file, "FmllrStats", little)) return handle.release();
    float scalar = 0;
    Matrix<float> kStats, gStats;
    if (!ReadLeading(*handle, scalar, is, little, file, ReadFloatG) ||
        !ReadPart(*handle, kStats, is, little,
                  SPrintf("could not k_stats from file %s.") << file) ||
        !ReadPart(*handle, gStats, is, little, SPrintf("could not g_stats from file %s.") << file))
        return handle.release();
    is.close();
    PackParts(*handle, file, &scalar, kStats, gStats);
    return handle.release();
}

FileObjectHandle* FileObjectBuilder::create_expmodel(std::string const& file, ParamSet const&)
{
    HandlePtr handle = NewHandle(this);
    std::ifstream is;
    bool little = false;
    if (!OpenComposite(*handle, is, file, "ExpModel", little)) return handle.release();
    KadoLx::vector<int> map;
    Matrix<float> parameters;
    if (!ReadPart(*handle, map, is, little, SPrintf("could not read map from file %s.") << file) ||
        !ReadPart(*handle, parameters, is, little,
                  SPrintf("could not read expmodel file %s.") << file))
        return handle.release();
    is.close();
    // Without a leading value the map starts at offset 0, and the matrix follows directly: after a
    // map of 3 ints it begins at offset 16.
    PackParts(*handle, file, nullptr, map, parameters);
    return handle.release();
}

// Takes the file byte for byte, without reading a header or converting the byte order. An empty
// file gives a valid handle of size 0.
FileObjectHandle* FileObjectBuilder::create_binaryblob(std::string const& file, ParamSet const&)
{
    HandlePtr handle = NewHandle(this);
    struct stat status;
    if (stat(file.c_str(), &status) != 0) {
        KADO_SET_ERROR(handle->errorInfoM, SPrintf("Unable to stat file: %s") << file,
                       errorGenericE);
        return handle.release();
    }
    // The size of a handle is an int.
    if (int64_t(status.st_size) > kMaxPackedBytesKado) {
        KADO_SET_ERROR(handle->errorInfoM, SPrintf("Unable to read from file: %s") << file,
                       errorFileAccessE);
        return handle.release();
    }
    std::streamsize const size = static_cast<std::streamsize>(status.st_size);
    // The bytes belong to this pointer until the read has succeeded, so the early returns free
    // them and the failed handle holds no data.
    std::unique_ptr<char[]> blob(new char[static_cast<size_t>(size)]);
    std::ifstream is(file.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        KADO_SET_ERROR(handle->errorInfoM, SPrintf("Unable to open file: %s") << file,
                       errorFileAccessE);
        return handle.release();
    }
    is.read(blob.get(), size);
    // The count catches a file that became shorter after the stat call; of one that grew, only the
    // size found by stat is taken.
    if (is.gcount() != size || is.bad()) {
        KADO_SET_ERROR(handle->errorInfoM, SPrintf("Unable to read from file: %s") << file,
                       errorFileAccessE);
        return handle.release();
    }
    // From here the handle is set to the same state as in StartBlob, which is not used because the
    // bytes are already in place.
    handle->pchDataM = blob.release();
    handle->iSizeM = static_cast<int>(size);
    handle->fValidM = true;
    handle->iRefCountM = 1;
    handle->ppsPropertiesM = new ParamSet();
    return handle.release();
}

}  // namespace Kado
