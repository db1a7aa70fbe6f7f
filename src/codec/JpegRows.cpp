/*
 * Decodes a three-component JPEG row by row into RGBA memory that the caller owns. open() sets up
 * the file source and error handling, reads the header, copies the ICC profile and starts the
 * decoder; readRows() then pulls rows in file order and finish() reads what follows them. The
 * libjpeg struct, its error manager and its input buffer sit together in one State and point at
 * one another. A libjpeg error jumps to the setjmp of the helper running at that moment, which
 * turns it into false.
 */
#include "codec/JpegRows.h"
#include "codec/JpegErrors.h"
#include "engine/PathNames.h"

#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <jerror.h>
#include <jpeglib.h>

namespace quorel::codec {

namespace {

using jpeg::ErrorManager;

// The file is read through a small buffer rather than mapped: a file cut short by someone else
// while it is read must fail the decode, not bring the process down.
struct FileSource {
    // Must stay the first member: libjpeg hands back a pointer to this base, which fillBuffer
    // casts to the whole FileSource.
    jpeg_source_mgr base{};
    QIODevice *file = nullptr;
    JOCTET buffer[1 << 16];
};

// A file that ends before its last row is damaged, not an image with a grey tail.
boolean fillBuffer(j_decompress_ptr cinfo)
{
    auto *source = reinterpret_cast<FileSource *>(cinfo->src);
    const qint64 got = source->file->read(reinterpret_cast<char *>(source->buffer), qint64(sizeof source->buffer));
    // Zero is the end of the file and -1 a read error; both leave through ERREXIT, which jumps out
    // and does not return here.
    if (got <= 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    source->base.next_input_byte = source->buffer;
    source->base.bytes_in_buffer = std::size_t(got);
    return TRUE;
}

void noOp(j_decompress_ptr) {}

// A skip can be longer than what is buffered. With 1000 bytes left and a count of 70000, the first
// step takes 1000, then fillBuffer refills and the loop goes on with 69000. Skipping past the end
// of the file fails in fillBuffer.
void skipBytes(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *source = cinfo->src;
    while (count > 0) {
        if (source->bytes_in_buffer == 0)
            fillBuffer(cinfo);
        const std::size_t step = std::min(std::size_t(count), source->bytes_in_buffer);
        source->next_input_byte += step;
        source->bytes_in_buffer -= step;
        count -= long(step);
    }
}

// The setjmp frames below hold nothing with a destructor, so a longjmp out of libjpeg is safe.
bool readHeader(jpeg_decompress_struct *cinfo, ErrorManager *errors, jpeg_source_mgr *source)
{
    if (setjmp(errors->escape))
        return false;
    jpeg_create_decompress(cinfo);
    // jpeg_create_decompress clears the struct apart from its error and client pointers, so the
    // source is attached after it.
    cinfo->src = source;
    // APP2 segments hold the ICC profile; they must be asked for before the header is read, or
    // readIcc would find nothing.
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    if (cinfo->num_components != 3 || (cinfo->jpeg_color_space != JCS_YCbCr && cinfo->jpeg_color_space != JCS_RGB))
        return false;
    // The same settings libvips decodes with, so the pixels are the same.
    cinfo->out_color_space = JCS_EXT_RGBA;
    // jpeg_read_header fills in default output settings, so these come after it and before
    // jpeg_start_decompress uses them.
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

bool finishDecompress(jpeg_decompress_struct *cinfo, ErrorManager *errors)
{
    if (setjmp(errors->escape))
        return false;
    return jpeg_finish_decompress(cinfo) != 0;
}

} // namespace

// Stays at one heap address for its whole life, because cinfo points at the error manager and the
// source inside it.
struct JpegRows::State {
    std::unique_ptr<QIODevice> file;
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    FileSource source;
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
    if (!(state->file = PathNames::openForReading(path)))
        return nullptr;
    state->source.file = state->file.get();
    state->source.base.init_source = noOp;
    state->source.base.fill_input_buffer = fillBuffer;
    state->source.base.skip_input_data = skipBytes;
    state->source.base.resync_to_restart = jpeg_resync_to_restart;
    state->source.base.term_source = noOp;

    jpeg::handleErrors(reinterpret_cast<j_common_ptr>(&state->cinfo), state->errors);
    state->created = true;
    if (!readHeader(&state->cinfo, &state->errors, &state->source.base))
        return nullptr;
    JOCTET *icc = nullptr;
    unsigned int length = 0;
    // A missing or unreadable profile does not fail the open. libjpeg allocates the profile with
    // malloc, hence the free once it is copied.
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
    // jpeg_start_decompress works out the output size, and open() has run it before an object
    // exists.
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
    // Asking for too many rows is refused without marking the decode as failed: at row 992 of
    // 1000, a count of 16 returns false, and a count of 8 still works afterwards.
    if (m_state->failed || count < 0 || m_state->cinfo.output_scanline + unsigned(count) > m_state->cinfo.output_height)
        return false;
    if (!scan(&m_state->cinfo, &m_state->errors, count, rows, std::size_t(width()) * 4)) {
        // After a jump out of libjpeg its state is part-way through a row, so later calls are
        // turned away here.
        m_state->failed = true;
        return false;
    }
    return true;
}

bool JpegRows::finish()
{
    // libjpeg treats finishing with rows unread as an error, so that case is answered before
    // calling it.
    if (m_state->failed || m_state->cinfo.output_scanline != m_state->cinfo.output_height)
        return false;
    m_state->failed = !finishDecompress(&m_state->cinfo, &m_state->errors);
    return !m_state->failed;
}

} // namespace quorel::codec
