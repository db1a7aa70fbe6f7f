/*
 * Decodes a three-component JPEG from a memory-mapped file into RGBA rows with libjpeg. open()
 * maps the file, points a source manager at the mapping, then reads the header, copies the ICC
 * profile and starts decompression, in that order; readRows() advances the same decoder row by
 * row. libjpeg's fatal error callback must not return, so the calls that read the image sit in
 * small helpers, each with its own setjmp, that turn an error into false. State keeps the mapping
 * and the decoder together for the reader's lifetime.
 */
#include "engine/codec/JpegRows.h"

#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jerror.h>
#include <jpeglib.h>

namespace quorel::codec {

namespace {

// base must stay the first member: libjpeg passes only a pointer to it, and escapeOnError casts
// that back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

[[noreturn]] void escapeOnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->escape, 1);
}

// Warnings (extraneous bytes, a bad marker length that can be skipped) are what every viewer
// shrugs off; they are not printed either.
void ignoreMessage(j_common_ptr, int) {}

// A file that ends before its last row is damaged, not an image with a grey tail.
boolean failAtEnd(j_decompress_ptr cinfo)
{
    ERREXIT(cinfo, JERR_INPUT_EOF);
    return FALSE;
}

void noOp(j_decompress_ptr) {}

// The whole file is already in the buffer, so nothing can be refilled. With 10 bytes left,
// skipping 10 empties the buffer and the next read ends in failAtEnd, while skipping 11 fails
// here.
void skipBytes(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *source = cinfo->src;
    if (count <= 0)
        return;
    if (std::size_t(count) > source->bytes_in_buffer)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    source->next_input_byte += count;
    source->bytes_in_buffer -= std::size_t(count);
}

// The setjmp frames below hold nothing with a destructor, so a longjmp out of libjpeg is safe.
bool readHeader(jpeg_decompress_struct *cinfo, ErrorManager *errors, jpeg_source_mgr *source)
{
    if (setjmp(errors->escape))
        return false;
    jpeg_create_decompress(cinfo);
    // Creation zeroes the struct except for err, so the source is set after it. APP2 markers carry
    // the ICC profile and are kept only if asked for before the header is read.
    cinfo->src = source;
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    if (cinfo->num_components != 3 || (cinfo->jpeg_color_space != JCS_YCbCr && cinfo->jpeg_color_space != JCS_RGB))
        return false;
    // The same settings libvips decodes with, so the pixels are the same.
    cinfo->out_color_space = JCS_EXT_RGBA;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;
    cinfo->scale_num = cinfo->scale_denom = 1;
    return true;
}

bool start(jpeg_decompress_struct *cinfo, ErrorManager *errors)
{
    if (setjmp(errors->escape))
        return false;
    return jpeg_start_decompress(cinfo) != 0;
}

bool readIcc(jpeg_decompress_struct *cinfo, ErrorManager *errors, JOCTET **data, unsigned int *length)
{
    if (setjmp(errors->escape))
        return false;
    return jpeg_read_icc_profile(cinfo, data, length) != 0;
}

bool scan(jpeg_decompress_struct *cinfo, ErrorManager *errors, int count, std::uint8_t *rows, std::size_t rowBytes)
{
    if (setjmp(errors->escape))
        return false;
    int done = 0;
    while (done < count) {
        JSAMPROW row = rows + std::size_t(done) * rowBytes;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return false;
        ++done;
    }
    return true;
}

} // namespace

struct JpegRows::State {
    QFile file;
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    jpeg_source_mgr source{};
    bool created = false;
    bool failed = false;
    QByteArray iccProfile;

    ~State()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

JpegRows::JpegRows(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
JpegRows::~JpegRows() = default;

std::unique_ptr<JpegRows> JpegRows::open(const QString &path)
{
    auto state = std::make_unique<State>();
    state->file.setFileName(path);
    if (!state->file.open(QIODevice::ReadOnly) || state->file.size() <= 0)
        return nullptr;
    const uchar *bytes = state->file.map(0, state->file.size());
    if (bytes == nullptr)
        return nullptr;
    state->source.next_input_byte = bytes;
    state->source.bytes_in_buffer = std::size_t(state->file.size());
    state->source.init_source = noOp;
    state->source.fill_input_buffer = failAtEnd;
    state->source.skip_input_data = skipBytes;
    state->source.resync_to_restart = jpeg_resync_to_restart;
    state->source.term_source = noOp;

    state->cinfo.err = jpeg_std_error(&state->errors.base);
    state->errors.base.error_exit = escapeOnError;
    state->errors.base.emit_message = ignoreMessage;
    // Set before creation so that a failure midway is still cleaned up; destroying the zeroed
    // struct does nothing.
    state->created = true;
    if (!readHeader(&state->cinfo, &state->errors, &state->source))
        return nullptr;
    JOCTET *icc = nullptr;
    unsigned int length = 0;
    // A missing or unreadable profile does not stop the open; iccProfile just stays empty. libjpeg
    // allocates the block with malloc, so it is copied and then freed here.
    if (readIcc(&state->cinfo, &state->errors, &icc, &length) && icc != nullptr) {
        state->iccProfile = QByteArray(reinterpret_cast<const char *>(icc), qsizetype(length));
        std::free(icc);
    }
    if (!start(&state->cinfo, &state->errors))
        return nullptr;
    return std::unique_ptr<JpegRows>(new JpegRows(std::move(state)));
}

int JpegRows::width() const
{
    return int(m_state->cinfo.output_width);
}
int JpegRows::height() const
{
    return int(m_state->cinfo.output_height);
}
QByteArray JpegRows::iccProfile() const
{
    return m_state->iccProfile;
}
int JpegRows::nextRow() const
{
    return int(m_state->cinfo.output_scanline);
}

bool JpegRows::readRows(int count, std::uint8_t *rows)
{
    // With 100 rows in the image and 96 read, a count of 4 passes and 5 is refused before the
    // decoder is touched, so a smaller request still works afterwards.
    if (m_state->failed || count < 0 || m_state->cinfo.output_scanline + unsigned(count) > m_state->cinfo.output_height)
        return false;
    if (!scan(&m_state->cinfo, &m_state->errors, count, rows, std::size_t(width()) * 4)) {
        // A decoder left by longjmp cannot be resumed, so later calls are refused.
        m_state->failed = true;
        return false;
    }
    return true;
}

} // namespace quorel::codec
