#include "codec/PngRows.h"
#include "engine/PathNames.h"

#include <QFile>

#include <bit>
#include <csetjmp>
#include <png.h>

namespace quorel::codec {

namespace {

// Read through a device rather than mapped: a file cut short while it is read fails the decode.
void readData(png_structp png, png_bytep data, std::size_t length)
{
    auto *file = static_cast<QIODevice *>(png_get_io_ptr(png));
    if (file->read(reinterpret_cast<char *>(data), qint64(length)) != qint64(length))
        png_error(png, "the file ends early");
}

// libpng requires that an error handler does not return, so this jumps to the setjmp set last; the
// message is dropped.
[[noreturn]] void escapeOnError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Warnings (a damaged ancillary chunk, skipped) are not printed.
void ignoreWarning(png_structp, png_const_charp) {}

// The setjmp frames below hold nothing with a destructor, so a longjmp out of libpng is safe.
bool readInfo(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    return true;
}

// RGB rows gain an opaque fourth byte, RGBA rows pass as they are. The row size is checked because
// decodeRows() steps by four bytes per pixel: at width 100, RGB's 300 bytes must have become 400.
bool startRgba(png_structp png, png_infop info, bool alpha)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (!alpha)
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == std::size_t(png_get_image_width(png, info)) * 4;
}

// 16-bit grey or RGB, with or without alpha, as RGBA with samples in the machine's byte order.
bool startRgba16(png_structp png, png_infop info, bool grey, bool alpha)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    // A 16-bit file's image data is twice an 8-bit one's and its inflating is all the decode's time;
    // its chunk and stream checksums are checked beside the decode (imageDataIntact) in any case,
    // so the decoder need not compute them again.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    // Compressed data read in larger pieces: straight from the file into libpng's buffer, past Qt's.
    png_set_compression_buffer_size(png, std::size_t(1) << 17);
    if (grey)
        png_set_gray_to_rgb(png);
    if (!alpha)
        png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
    if constexpr (std::endian::native == std::endian::little)
        png_set_swap(png);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == std::size_t(png_get_image_width(png, info)) * 8;
}

bool decodeRows(png_structp png, int count, std::uint8_t *rows, std::size_t rowBytes)
{
    // Set again in each helper, since jumping into a function that has already returned is
    // undefined.
    if (setjmp(png_jmpbuf(png)))
        return false;
    for (int y = 0; y < count; ++y)
        png_read_row(png, rows + std::size_t(y) * rowBytes, nullptr);
    return true;
}

} // namespace

struct PngRows::State {
    std::unique_ptr<QIODevice> file;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int width = 0;
    int height = 0;
    bool alpha = false;
    QByteArray iccProfile;
    int next = 0;
    int bitDepth = 8;
    bool failed = false;

    // Runs before the members are destroyed, so the device outlives the libpng structs that point
    // to it.
    ~State() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

PngRows::PngRows(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PngRows::~PngRows() = default;

std::unique_ptr<PngRows> PngRows::open(const QString &path, bool sixteenBits)
{
    auto state = std::make_unique<State>();
    if (!(state->file = PathNames::openForReading(path)))
        return nullptr;
    png_byte signature[8];
    if (state->file->read(reinterpret_cast<char *>(signature), 8) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        return nullptr;
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, escapeOnError, ignoreWarning);
    if (!state->png)
        return nullptr;
    state->info = png_create_info_struct(state->png);
    if (!state->info)
        return nullptr;
    png_set_read_fn(state->png, state->file.get(), readData);
    png_set_sig_bytes(state->png, 8);
    if (!readInfo(state->png, state->info))
        return nullptr;

    const int type = png_get_color_type(state->png, state->info);
    const bool grey = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA;
    state->bitDepth = png_get_bit_depth(state->png, state->info);
    const bool wide = sixteenBits && state->bitDepth == 16;
    if ((state->bitDepth != 8 && !wide) || (grey && !wide)
        || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA && !grey)
        || png_get_interlace_type(state->png, state->info) != PNG_INTERLACE_NONE
        || png_get_valid(state->png, state->info, PNG_INFO_tRNS))
        return nullptr;
    state->width = int(png_get_image_width(state->png, state->info));
    state->height = int(png_get_image_height(state->png, state->info));
    state->alpha = type == PNG_COLOR_TYPE_RGB_ALPHA || type == PNG_COLOR_TYPE_GRAY_ALPHA;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // A grey image's profile is a grey one, not one for the RGB rows it becomes.
    if (!grey && png_get_iCCP(state->png, state->info, &name, &compression, &profile, &length) == PNG_INFO_iCCP)
        state->iccProfile = QByteArray(reinterpret_cast<const char *>(profile), qsizetype(length));
    if (state->width <= 0 || state->height <= 0
        || !(wide ? startRgba16(state->png, state->info, grey, state->alpha)
                  : startRgba(state->png, state->info, state->alpha)))
        return nullptr;
    return std::unique_ptr<PngRows>(new PngRows(std::move(state)));
}

int PngRows::width() const { return m_state->width; }
int PngRows::height() const { return m_state->height; }
bool PngRows::hasAlpha() const { return m_state->alpha; }
QByteArray PngRows::iccProfile() const { return m_state->iccProfile; }
int PngRows::nextRow() const { return m_state->next; }
int PngRows::bitDepth() const
{
    return m_state->bitDepth;
}

bool PngRows::readRows(int count, std::uint8_t *rows)
{
    State &s = *m_state;
    if (s.failed || count < 0 || count > s.height - s.next)
        return false;
    if (!decodeRows(s.png, count, rows, std::size_t(s.width) * (s.bitDepth == 16 ? 8 : 4))) {
        s.failed = true;
        return false;
    }
    s.next += count;
    return true;
}

} // namespace quorel::codec
