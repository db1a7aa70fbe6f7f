#pragma once

#include "engine/JobError.h"
#include "engine/SourceDescription.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace quorel::worker {

// What the engine and its sandboxed item workers say to each other, one datagram per message over
// a SOCK_SEQPACKET socketpair. The worker never opens a file by name: a request carries the
// descriptors of the files the item reads and writes, named as the plan names them.

enum class Operation : quint8 {
    precisionResize = 1, // the plan's source → its result file
    normalizeInput = 2,  // the plan's source → the upright PNG the first AI pass reads
    transcode = 3,       // the last AI pass's output → the result file
    // The next item's plan and source, sent while the worker runs a precision item: it reads and
    // reduces that source as soon as only encoding is left, and keeps the result for the item's
    // own request. Answered by nothing.
    prepareAhead = 4,
    // The plan's source → its thumbnail, at most the plan's target wide and high, written to the
    // output as the rows of an RGBA picture after a small header (ThumbnailBits).
    thumbnail = 5,
    // The plan's source → the comparison's copy of it (codec::decodeForDisplay), at most the plan's
    // target on a side, and the request's region of it at full detail (codec::decodeRegion), scaled
    // to fit the plan's target. Each written to the output as a display picture (writeDisplayImage).
    displayImage = 6,
    displayRegion = 7,
    // Each source (no plan) → its header and capture summary: one Description per source, in the
    // order given, then a Result. The engine knows from the answers which file a worker died on.
    describeSources = 8,
    // The plan's source → the plan again with its metadata read (readPlanMetadata), written to the
    // output as JobPlan::toBytes(): an AI item's, which the engine inserts into the upscaler's result.
    readMetadata = 9,
    // The plan's pass `Request::pass` on the processor, by our own engine: its input, the model's
    // .param and .bin → its output, a PNG for the next step, or the plan's result itself (in its
    // format, with its metadata) when the pass writes to the plan's result path. Only served by a
    // worker started with kProcessorEngineArgument.
    processorUpscale = 10,
    // Tries to open a file after lock-down, which the filter answers by killing the worker. Only
    // honoured by a worker started with kEscapeProbeArgument, for the tests of the sandbox.
    escapeProbeOpen = 100,
    escapeProbeSocket = 101,
    // Reports progress, then waits for ever: a worker to stop in the middle of an item.
    stallProbe = 102,
    // Tries to open a file from a thread that was alive before lock-down (a libvips pool's), as
    // code an image got to run on a decoder's thread would.
    escapeProbeOpenOnPoolThread = 103,
    // Makes the system call named by kSystemCallProbeArgument, on the main thread or, with
    // kOnPoolThreadProbeArgument, on a libvips thread: one the filter kills ends the worker.
    escapeProbeSystemCall = 104,
    // A worker taken over, for the tests of what the engine believes. Sends a message with
    // descriptors attached, of the kind its output's file name says ("request", "progress",
    // "result", "description").
    descriptorProbe = 110,
    // Answers that it is done, then answers every later request with descriptors.
    takenOverProbe = 111,
    // Reports fractions that are not ones (NaN, infinite, below 0, above 1) and stages too long
    // or full of control characters, then a note as bad (or an error, if its output's file name
    // says "error").
    insaneAnswersProbe = 112,
    // Reports progress, then spins: a worker to meet its processor-time limit.
    spinProbe = 113,
    // Answers with the descriptors it holds in its note: "number type device inode" each, then ";".
    openDescriptorsProbe = 114,
    // Writes its output and answers that it is done; given the next request, writes over that
    // output through a copy of its descriptor, writes the new request's outputs, answers, and ends.
    rewriteAfterDoneProbe = 115,
    // Answers that it is done without writing anything.
    doneWithoutOutputProbe = 116,
    // Writes far more into its output than any image of its plan could take, then answers done.
    oversizedOutputProbe = 117,
    // Maps its last file executable, as code an image got to run would to load more of itself;
    // answers with the outcome in its note ("refused" or "mapped").
    executableFileMappingProbe = 118,
};

// The worker's exit status when it could not confine every one of its threads: it read nothing.
inline constexpr int kLockDownFailedStatus = 4;

inline constexpr char kLibvipsArgument[] = "--libvips";
// With libvips, also its format modules (HEIF; ImageMagick, whose coders cost a good half second
// to load): a worker started without them handles libvips' own formats only.
inline constexpr char kModulesArgument[] = "--modules";
// With libvips, also the processor engine, warmed up before lock-down: its generated code and its
// threads are made before the worker is confined.
inline constexpr char kProcessorEngineArgument[] = "--processor-engine";
inline constexpr char kEscapeProbeArgument[] = "--allow-escape-probe";
// With kEscapeProbeArgument, for the tests of lock-down: a thread with a filter of its own before
// lock-down, which the worker must then refuse to serve with; and Landlock given to each thread
// in turn, as on kernels that cannot restrict a whole process at once.
inline constexpr char kForeignFilterProbeArgument[] = "--probe-foreign-filter";
inline constexpr char kPerThreadLandlockArgument[] = "--probe-per-thread-landlock";
inline constexpr char kSystemCallProbeArgument[] = "--probe-system-call="; // followed by its number
inline constexpr char kOnPoolThreadProbeArgument[] = "--probe-on-pool-thread";
// A source that starts so stops such a worker in the middle of a describeSources request.
inline constexpr char kStallProbeBytes[] = "quorel stall probe";

// Descriptors one message may carry (well below the kernel's limit for SCM_RIGHTS).
inline constexpr int kMaxFilesPerRequest = 64;

struct WorkerFile {
    QString path;
    bool output = false;
    int descriptor = -1; // sent alongside, not serialised
};

struct Request {
    Operation operation = Operation::precisionResize;
    QByteArray plan; // JobPlan::toBytes()
    std::vector<WorkerFile> files;
    QRectF region; // displayRegion: the part of the upright image, 0…1 on both axes
    qint32 pass = -1;   // processorUpscale: the index of the plan's pass to run
    qint32 threads = 0; // processorUpscale: the processors it may use; 0: all it has
};

struct Progress {
    double fraction = 0; // received: within 0…1
    QString stage;       // received: at most kMaxStageChars, no control characters
};

// What one message from a worker may say, which the receiver shortens to fit: longer than any
// honest stage, note (metadata left out, twice) or decoder's error.
inline constexpr qsizetype kMaxStageChars = 160;
inline constexpr qsizetype kMaxNoteChars = 1024;
inline constexpr qsizetype kMaxErrorChars = 1024;

struct Result {
    std::optional<JobError> error; // none: the output was written
    QString note;                  // on success: what the result line adds (metadata left out)
    // A worker started without libvips met a file that needs it: run the item again in one that has it.
    bool needsLibvips = false;
};

// One source of a describeSources request.
struct Description {
    SourceDescription source;
    // A worker started without libvips met a file that needs it: ask again in one that has it.
    bool needsLibvips = false;
};

// Each returns false when the socket is closed or broken. Sent descriptors stay the caller's.
bool sendRequest(int socket, const Request &request);
bool sendProgress(int socket, const Progress &progress);
bool sendResult(int socket, const Result &result);
bool sendDescription(int socket, const Description &description);

// One message in. `request` gets the descriptors, which the receiver then owns.
struct Message {
    std::optional<Request> request;
    std::optional<Progress> progress;
    std::optional<Result> result;
    // Checked for sense (sizes, orientation, text lengths): it comes from a worker that may be
    // anyone's after parsing a hostile file.
    std::optional<Description> description;
    // None of them: a progress report without a usable fraction (not finite), to be skipped.
};
// No value on end of file, a broken socket or bytes that are not a message (descriptors that came
// with such bytes are closed). Texts are made to fit (kMax…Chars, control characters replaced).
std::optional<Message> receiveMessage(int socket);
// What the engine reads from a worker, which never sends a request or a descriptor: either is
// refused, and every descriptor that came along is closed.
std::optional<Message> receiveFromWorker(int socket);

} // namespace quorel::worker
