#ifndef KESTRINMSC_H
#define KESTRINMSC_H

/*
 * kestrinmsc: the host's speech recognition library, a shared library loaded
 * at run time. It recognises speech with PocketSphinx and offers the six
 * operations the host's recognition session drives: log in, log out, begin a
 * session, end it, write audio and fetch results.
 *
 * Every text argument is a zero-terminated byte string. Parameter texts are
 * comma-separated "key = value" lists (blanks around "=" are optional).
 *
 * Login keys:
 *   appid           the deployment's application id (8 lowercase hex digits;
 *                   may be empty, as the engine runs locally)
 *   work_dir        folder that relative paths below are resolved against
 *   model           PocketSphinx acoustic model folder
 *   dictionary      pronunciation dictionary (with a grammar, only the words
 *                   the grammar uses are loaded)
 *   grammar         JSGF grammar file, or
 *   language_model  n-gram language model (read only when no grammar is given)
 *   vad_threshold   the recogniser's voice-activity threshold (default 3)
 *   warp            frequency warping factor for higher voices (inverse
 *                   linear, e.g. 1.2); none when absent
 *   warp_search     on or off: choose the warp per speaker (default on with
 *                   a grammar and no warp key, off otherwise). While
 *                   choosing, one decoder per factor of warp_factors decodes
 *                   every answer and the best-fitting path answers; after
 *                   warp_choosing answers (default 3) the factor that fitted
 *                   best over them decodes alone, and every warp_recheck
 *                   answers (default 10; 0: always) one answer is decoded
 *                   with all factors again. The choice is kept until logout.
 *                   warp is then not used.
 *   warp_factors    the factors tried, spaces between them (default
 *                   "1.0 1.1 1.2 1.3", at most 8; each costs a decoder's
 *                   memory, and its CPU while a factor is chosen)
 *   warp_choosing, warp_recheck  see warp_search
 *   warp_margin     how much better per frame (in the decoder's path score)
 *                   another factor must fit than the first one (default 1)
 *   warp_refuse     first (default): the first factor's decoder runs beside
 *                   the chosen one all the time, and what it finds empty is
 *                   empty; chosen: the chosen factor's decoder alone says
 *                   whether something is an answer
 *   filler_probability  with a grammar: an empty path beside the grammar's
 *                   rule and this probability of the model's filler sounds
 *                   ([NOISE], [SPEECH]), so that noise and speech that is no
 *                   answer can come out empty (default 0.1; 0: neither)
 *   teen_rule       on or off (default): prefer a teen reading of a tens
 *                   answer that scores close behind it
 *   noise_suppression  off, low, moderate (default), high or veryhigh: how
 *                   hard WebRTC's noise suppression cleans the audio before
 *                   anything judges it (with its high-pass filter unless off)
 *   carry_mean      on (default) or off: each utterance starts from the
 *                   cepstral mean the last one ended with (the voice and
 *                   microphone as last heard) instead of the same mean
 *   answer_threshold  with a grammar: refuse (empty text, outcome "not an
 *                   answer") an answer whose worst-fitting word scores under
 *                   this acoustic score per frame (0 or less, e.g. -75);
 *                   off (default) takes every answer
 *   incomplete_answer_eos  with a grammar: milliseconds of silence that end
 *                   an utterance the grammar cannot end on yet ("the answer
 *                   is ..."), when longer than vad_eos (default 2500; 0: none)
 *
 * Session keys read: sample_rate (must be the model's, 16000), vad_eos
 * (milliseconds of silence after speech that end it, default 2000; counted
 * from the end of speech, never from a steady noise), speech_start_timeout
 * (milliseconds after the session's start within which speech must begin,
 * else the session ends with an empty text; default 0, no limit),
 * result_type (plain). The others (language, accent, domain,
 * result_encoding, ...) are accepted and ignored: results are UTF-8.
 *
 * Results come in pieces; the pieces of one session concatenate to the whole
 * recognised text, which is the recogniser's final answer for the utterance.
 * As the recogniser may change any word until the utterance ends, the text
 * comes as one piece at the end. The fetch that reports KMSC_REC_COMPLETE
 * always returns a piece, empty when nothing is left. What carries over
 * from earlier sessions is the room's noise floor (below), which decides
 * where speech begins, what the noise suppressor learnt of the room, and
 * (carry_mean) the cepstral mean of the last speech heard; with
 * carry_mean = off and noise_suppression = off every session starts from
 * the same recogniser state. A
 * piece stays valid until the next fetch or the end of the
 * session. All functions may be called from any thread; calls are serialised.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define KMSC_SUCCESS 0
#define KMSC_ERROR_INVALID_ARGUMENT 12001  /* a required pointer is null */
#define KMSC_ERROR_INVALID_PARAMETER 12002 /* a parameter key or value is not accepted */
#define KMSC_ERROR_NOT_LOGGED_IN 12003
#define KMSC_ERROR_INVALID_HANDLE 12004    /* not the open session */
#define KMSC_ERROR_BUSY 12005              /* a session is open already */
#define KMSC_ERROR_ENGINE_START 12006      /* model, dictionary or language source not loaded */
#define KMSC_ERROR_DECODER 12007           /* the recogniser failed on the audio */
#define KMSC_ERROR_OUT_OF_MEMORY 12008

/* Audio phases of kmsc_audio_write. */
#define KMSC_AUDIO_FIRST 1
#define KMSC_AUDIO_CONTINUE 2
#define KMSC_AUDIO_LAST 4 /* closing write, carries no audio */

/* Endpoint states. */
#define KMSC_EP_LOOKING_FOR_SPEECH 0
#define KMSC_EP_IN_SPEECH 1
#define KMSC_EP_AFTER_SPEECH 3 /* the speaker stopped for vad_eos ms; no more audio is taken */

/* Recognition states. */
#define KMSC_REC_RESULT_READY 0 /* a piece can be fetched now */
#define KMSC_REC_NO_RESULT 2    /* nothing new yet */
#define KMSC_REC_COMPLETE 5     /* recognition complete; no further piece will come */

/* Outcomes of kmsc_session_outcome. */
#define KMSC_OUTCOME_PENDING -1     /* the session has not ended yet */
#define KMSC_OUTCOME_ANSWER 0       /* the text holds the answer */
#define KMSC_OUTCOME_NOTHING_HEARD 1 /* no speech (or none before speech_start_timeout) */
#define KMSC_OUTCOME_NOT_AN_ANSWER 2 /* speech that is no answer: an empty text */

#if defined(__GNUC__)
#define KMSC_EXPORT __attribute__((visibility("default")))
#else
#define KMSC_EXPORT
#endif

KMSC_EXPORT int kmsc_login(const char *user, const char *password, const char *parameters);
KMSC_EXPORT int kmsc_logout(void);
KMSC_EXPORT const char *kmsc_session_begin(const char *grammar_list, const char *parameters, int *error_code);
KMSC_EXPORT int kmsc_session_end(const char *session, const char *hints);
KMSC_EXPORT int kmsc_audio_write(const char *session, const void *audio, unsigned int byte_count, int audio_phase,
                                 int *endpoint_state, int *recognition_state);
KMSC_EXPORT const char *kmsc_result_get(const char *session, int *recognition_state, int wait_time, int *error_code);
/* KMSC_OUTCOME_* of the open session, KMSC_OUTCOME_PENDING before it ends;
 * -KMSC_ERROR_INVALID_HANDLE for another handle. */
KMSC_EXPORT int kmsc_session_outcome(const char *session);

#ifdef __cplusplus
}
#endif

#endif /* KESTRINMSC_H */
