/*
 * The audio library: a shared object that the server loads at run time
 * (dlopen) and whose entry points it resolves by name.  The server's audio
 * controller (engine/audio/pap_direct) and every library (platform/audio/audlinux,
 * the test libraries) include this header, so both sides agree on the
 * argument lists.
 *
 * Results are 0 for success or an error code that the server passes on to
 * its client (10 for audio that cannot be had).  Times are milliseconds.
 *
 * The first ten entry points are required; a library may lack the others,
 * and the server then answers 1 for them itself.
 */
#ifndef KADO_PLATFORM_AUDIO_LIBRARY_H
#define KADO_PLATFORM_AUDIO_LIBRARY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Flag word of AudioGetPCM. */
#define AUDIO_FLAG_END 0x1            /* the audio has ended */
#define AUDIO_FLAG_PROMPT 0x2         /* played while a prompt was playing */
#define AUDIO_FLAG_SILENCE 0x4        /* the packet is silence */
#define AUDIO_FLAG_MORE 0x40          /* more audio is ready at once */
#define AUDIO_FLAG_EARLY_SPEECH 0x200 /* the audio begins in speech */

/* Byte order reported by AudioConnect: 0 none (no packet headers), 1 high
   byte first, 2 low byte first.  With 1 or 2 every read holds packets of a
   26-byte header and the packet data. */
#define AUDIO_PACKET_HEADER_BYTES 26

/* The header of a packet: 16-bit fields in the library's byte order at the
   offsets AUDIO_PACKET_ below; the bytes between them are not read.  The
   layout is named here once: readers and writers address the header only
   through these names. */
struct AudioPacketHeader {
    int16_t unused_0[2];
    int16_t samples; /* samples in the packet */
    int16_t unused_6;
    int16_t prompt_not_playing; /* 0 when the packet played during a prompt */
    int16_t unused_10[6];
    int16_t pcm_bytes;  /* bytes of audio handed to the engine */
    int16_t data_bytes; /* bytes of data before the next header */
};
enum {
    AUDIO_PACKET_SAMPLES = offsetof(struct AudioPacketHeader, samples),
    AUDIO_PACKET_PROMPT_NOT_PLAYING = offsetof(struct AudioPacketHeader, prompt_not_playing),
    AUDIO_PACKET_PCM_BYTES = offsetof(struct AudioPacketHeader, pcm_bytes),
    AUDIO_PACKET_DATA_BYTES = offsetof(struct AudioPacketHeader, data_bytes)
};
#ifdef __cplusplus
static_assert(sizeof(AudioPacketHeader) == AUDIO_PACKET_HEADER_BYTES && AUDIO_PACKET_SAMPLES == 4 &&
                  AUDIO_PACKET_PROMPT_NOT_PLAYING == 8 && AUDIO_PACKET_PCM_BYTES == 22 &&
                  AUDIO_PACKET_DATA_BYTES == 24,
              "the audio packet header");
#endif

/* Room for the text of AudioQuerySource, terminator included. */
#define AUDIO_SOURCE_TEXT_SIZE 1024

/* The code of audio that cannot be had. */
#define AUDIO_RC_BAD_AUDIO 10

#ifdef __cplusplus
extern "C" {
#endif

/* Required. */
int AudioCreate(const char* executable_dir, FILE* log, int log_level, const char* library_path);
int AudioDestroy(void);
/* Connects the source for `rate` samples a second.  `options` is the
   fourth field of the client's audio string (may be null); `watchdog`
   receives 1 when the server should watch for missing audio; `packet_bytes`
   the packet data size; `byte_order` 0, 1 or 2 (above). */
int AudioConnect(const char* options, const char* client, int* watchdog, int rate, int type,
                 int* packet_bytes, int* byte_order, int* reserved1, int* reserved2);
int AudioDisconnect(void);
/* Starts a recording: `start_time` receives its time, `descriptor` one that
   select() can wait on for audio, or -1. */
int AudioStartRecording(unsigned* start_time, int* descriptor);
/* Reads at most `size` bytes of audio; `bytes` and `flags` (AUDIO_FLAG_)
   receive what was read. */
int AudioGetPCM(void* buffer, int size, int* bytes, int* flags);
int AudioStopRecording(void);
int AudioStartPlayback(void);
int AudioPutPCM(const void* buffer, int bytes);
int AudioStopPlayback(void);

/* Optional. */
int AudioQueryDevices(int* value);
int AudioSetDevice(int value);
int AudioQueryConfig(int* value);
int AudioSetInput(int value);
int AudioSetInputGain(int value);
int AudioSetOutput(int value);
int AudioSetOutputGain(int value);
int AudioSetSource(short length, const char* text);
/* `text` has room for AUDIO_SOURCE_TEXT_SIZE bytes. */
int AudioQuerySource(short* length, char* text);
int AudioSetCallback(void* callback);

/* The types of the entry points, as the server keeps them. */
typedef int (*AudioCreate_t)(const char*, FILE*, int, const char*);
typedef int (*AudioVoid_t)(void);
typedef int (*AudioConnect_t)(const char*, const char*, int*, int, int, int*, int*, int*, int*);
typedef int (*AudioStartRecording_t)(unsigned*, int*);
typedef int (*AudioGetPCM_t)(void*, int, int*, int*);
typedef int (*AudioPutPCM_t)(const void*, int);
typedef int (*AudioIntOut_t)(int*);
typedef int (*AudioInt_t)(int);
typedef int (*AudioSetSource_t)(short, const char*);
typedef int (*AudioQuerySource_t)(short*, char*);
typedef int (*AudioSetCallback_t)(void*);

#ifdef __cplusplus
}
#endif

#endif
