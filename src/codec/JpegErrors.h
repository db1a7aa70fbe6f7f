#pragma once

// libjpeg's error handling for our reader and writer: an error jumps back to the setjmp of the
// call that met it (the frames that set one hold nothing with a destructor), and warnings are
// dropped.

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace quorel::codec::jpeg {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

[[noreturn]] inline void escapeOnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->escape, 1);
}

// Warnings (extraneous bytes, a bad marker length that can be skipped) are what every viewer
// shrugs off; they are not printed either.
inline void ignoreMessage(j_common_ptr, int) {}

// Points `cinfo`'s error handling at `errors`.
inline void handleErrors(jpeg_common_struct *cinfo, ErrorManager &errors)
{
    cinfo->err = jpeg_std_error(&errors.base);
    errors.base.error_exit = escapeOnError;
    errors.base.emit_message = ignoreMessage;
}

} // namespace quorel::codec::jpeg
