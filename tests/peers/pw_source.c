/* A PipeWire video source for the capture tests: BGRx at any size, frames of one colour
 * written at a chunk offset behind filler bytes, header metadata with sequence numbers,
 * cursor metadata with a bitmap, and on request corrupted chunks or a cursor bitmap
 * that points outside its metadata. It drives itself at about 60 frames a second.
 *
 *   pw_source NAME WIDTH HEIGHT [--offset N] [--pad N] [--corrupt-every N]
 *             [--cursor ok|outside|none] [--bgrx B,G,R] [--cursor-at X,Y] [--cursor-rgba R,G,B,A]
 *
 * Without --cursor-at the cursor walks along y = 50; its bitmap is 16 x 16 of one colour.
 */

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

/* Publishes synthetic video frames to PipeWire, with layout, colours and faults set on the command
   line. main fills one struct source, which every callback receives as its data pointer, then
   connects the stream and runs the loop. Once a format is agreed, on_param_changed asks for
   buffers and metadata; reaching the streaming state arms the timer, each tick triggers a graph
   cycle, and on_process fills one buffer. The stream does not ask for real-time processing, so the
   callbacks run on the main loop and share the struct without a lock. */
#define CURSOR_SIDE 16
/* Room for the cursor header, the bitmap header and 16 * 16 * 4 = 1024 pixel bytes, in the order
   on_process writes them. on_param_changed requests this size and on_process checks for it before
   writing, so a change to the layout has to be made here too. */
#define CURSOR_META_SIZE (sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + CURSOR_SIDE * CURSOR_SIDE * 4)

/* Lives on the stack of main, which outlasts the stream and the loop that point to it. The options
   are set before the stream connects; after that only seq changes. offset and pad are in bytes,
   and a corrupt_every of 0 flags no frame. */
struct source {
    struct pw_main_loop *loop;
    struct pw_stream *stream;
    struct spa_hook listener;
    struct spa_source *timer;
    uint32_t width, height, offset, pad, corrupt_every;
    int cursor_mode; /* 0 none, 1 ok, 2 outside */
    /* Held in memory order B, G, R, x and copied as it is into each pixel, unlike cursor_rgba,
       which is held as R, G, B, A and reordered when written. */
    uint8_t colour[4];
    uint8_t cursor_rgba[4];
    /* A separate flag, because 0,0 is a valid fixed position. */
    int cursor_fixed;
    int32_t cursor_x, cursor_y;
    /* Counts filled frames only and is raised before use, so the first frame carries 1. */
    uint64_t seq;
};

/* Each buffer taken from the stream is queued again on every path, since one that is kept would be
   lost to the pool. */
static void on_process(void *data) {
    struct source *s = data;
    struct pw_buffer *b = pw_stream_dequeue_buffer(s->stream);
    if (b == NULL) return;
    struct spa_buffer *buf = b->buffer;
    struct spa_data *d = &buf->datas[0];
    const uint32_t stride = s->width * 4 + s->pad;
    /* The cast makes the product 64 bits wide, so it cannot wrap before the size check. Width 4,
       pad 8, height 2 and offset 16 give a stride of 24 and a need of 16 + 48 = 64 bytes. */
    const uint64_t need = (uint64_t)s->offset + (uint64_t)stride * s->height;
    if (d->data == NULL || d->maxsize < need) {
        /* Goes back without new pixels, and seq does not advance. */
        pw_stream_queue_buffer(s->stream, b);
        return;
    }
    uint8_t *base = d->data;
    memset(base, 0xFF, s->offset); /* filler a reader that ignores the offset would take */
    for (uint32_t y = 0; y < s->height; ++y) {
        uint8_t *row = base + s->offset + (size_t)y * stride;
        for (uint32_t x = 0; x < s->width; ++x) memcpy(row + 4 * x, s->colour, 4);
        /* The row padding is filler too, so a reader that assumes width * 4 bytes per row picks up
           white pixels. */
        memset(row + 4 * s->width, 0xFF, s->pad);
    }
    ++s->seq;
    d->chunk->offset = s->offset;
    d->chunk->size = stride * s->height;
    d->chunk->stride = (int32_t)stride;
    /* With corrupt_every at 3, frames 3, 6 and 9 are flagged, though their pixels are written as
       usual. The zero test comes first because a modulo by zero is undefined. */
    d->chunk->flags = (s->corrupt_every != 0 && s->seq % s->corrupt_every == 0) ? SPA_CHUNK_FLAG_CORRUPTED : 0;

    struct spa_meta_header *h = spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(*h));
    if (h != NULL) {
        memset(h, 0, sizeof(*h));
        h->seq = s->seq;
    }
    struct spa_meta *m = spa_buffer_find_meta(buf, SPA_META_Cursor);
    if (m != NULL && m->size >= CURSOR_META_SIZE && s->cursor_mode != 0) {
        struct spa_meta_cursor *c = m->data;
        /* A nonzero id marks the cursor metadata as valid. */
        c->id = 1;
        c->flags = 0;
        /* The walking cursor starts at x = 1, reaches 99 and returns to 0 on frame 100. */
        c->position.x = s->cursor_fixed ? s->cursor_x : (int32_t)(s->seq % 100);
        c->position.y = s->cursor_fixed ? s->cursor_y : 50;
        c->hotspot.x = 3;
        c->hotspot.y = 5;
        /* This offset counts from the cursor header, while bm->offset below counts from the bitmap
           header. */
        c->bitmap_offset = sizeof(*c);
        struct spa_meta_bitmap *bm = SPA_PTROFF(c, c->bitmap_offset, struct spa_meta_bitmap);
        bm->format = SPA_VIDEO_FORMAT_BGRA;
        bm->size.width = CURSOR_SIDE;
        bm->size.height = CURSOR_SIDE;
        bm->stride = CURSOR_SIDE * 4;
        bm->offset = sizeof(*bm);
        uint8_t *px = SPA_PTROFF(bm, bm->offset, uint8_t);
        for (int i = 0; i < CURSOR_SIDE * CURSOR_SIDE; ++i) {
            /* The default R, G, B, A of 30, 20, 10, 40 is stored as 10, 20, 30, 40. */
            px[4 * i + 0] = s->cursor_rgba[2]; /* B */
            px[4 * i + 1] = s->cursor_rgba[1]; /* G */
            px[4 * i + 2] = s->cursor_rgba[0]; /* R */
            px[4 * i + 3] = s->cursor_rgba[3]; /* A */
        }
        /* Rows that run past the region's end. */
        if (s->cursor_mode == 2) {
            /* For a region of exactly CURSOR_META_SIZE, 1024 / 64 gives 16 rows that fit, so the
               header claims 17. Only the claimed height changes; the pixels written above stay
               inside the region. */
            const uint32_t fit = (m->size - (uint32_t)(sizeof(*c) + sizeof(*bm))) / (uint32_t)bm->stride;
            bm->size.height = fit + 1;
        }
    } else if (m != NULL && m->size >= sizeof(struct spa_meta_cursor)) {
        struct spa_meta_cursor *c = m->data;
        /* Buffers are reused, so the id is cleared explicitly to say that this frame has no
           cursor. */
        c->id = 0;
    }
    pw_stream_queue_buffer(s->stream, b);
}

static void on_timer(void *data, uint64_t expirations) {
    (void)expirations;
    struct source *s = data;
    /* Starts one cycle per call, even if several expirations have piled up, so late ticks are not
       made up with extra frames. */
    pw_stream_trigger_process(s->stream);
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param) {
    struct source *s = data;
    /* Other parameters arrive here as well, and a null format means that the format was cleared. */
    if (id != SPA_PARAM_Format || param == NULL) return;
    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const uint32_t stride = s->width * 4 + s->pad;
    const struct spa_pod *params[3];
    /* The size matches the need computed in on_process, and one block is enough because only
       datas[0] is filled. The pods are built inside storage, which has to stay in scope until the
       update call below. */
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int((int32_t)(s->offset + stride * s->height)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int((int32_t)stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd));
    params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header)));
    params[2] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_Int((int32_t)CURSOR_META_SIZE));
    /* The cursor entry comes last, so passing a count of 2 leaves it out when no cursor is wanted. */
    pw_stream_update_params(s->stream, params, s->cursor_mode != 0 ? 3 : 2);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error) {
    (void)old;
    struct source *s = data;
    fprintf(stderr, "pw_source: %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
    if (state == PW_STREAM_STATE_STREAMING) {
        /* 16 ms per tick is 62.5 frames a second. The first delay has to be nonzero as well,
           because a zero value disarms the timer. */
        struct timespec every = {0, 16 * 1000 * 1000};
        pw_loop_update_timer(pw_main_loop_get_loop(s->loop), s->timer, &every, &every, false);
    }
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_signal(void *data, int signal) {
    (void)signal;
    /* Only makes the loop return, so the cleanup at the end of main still runs. */
    pw_main_loop_quit(((struct source *)data)->loop);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s NAME WIDTH HEIGHT [options]\n", argv[0]);
        return 2;
    }
    /* Members not named here start at zero: no offset, no padding, no corrupted chunks and a
       walking cursor. */
    struct source s = {.width = (uint32_t)atoi(argv[2]), .height = (uint32_t)atoi(argv[3]), .cursor_mode = 1,
                       .colour = {40, 160, 200, 0}, .cursor_rgba = {30, 20, 10, 40}};
    /* Options are read in pairs. An unknown name is skipped along with its value, and a last
       option without a value is ignored. */
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--offset") == 0) s.offset = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--pad") == 0) s.pad = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--corrupt-every") == 0) s.corrupt_every = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--cursor") == 0)
            s.cursor_mode = strcmp(argv[i + 1], "none") == 0 ? 0 : strcmp(argv[i + 1], "outside") == 0 ? 2 : 1;
        else if (strcmp(argv[i], "--cursor-at") == 0) {
            int x = 0, y = 0;
            /* Both numbers must parse; otherwise the cursor keeps walking. The two colour options
               below likewise keep their defaults unless every component is read. */
            if (sscanf(argv[i + 1], "%d,%d", &x, &y) == 2) {
                s.cursor_fixed = 1;
                s.cursor_x = x;
                s.cursor_y = y;
            }
        } else if (strcmp(argv[i], "--cursor-rgba") == 0) {
            unsigned r = 0, g = 0, b = 0, a = 0;
            if (sscanf(argv[i + 1], "%u,%u,%u,%u", &r, &g, &b, &a) == 4) {
                s.cursor_rgba[0] = (uint8_t)r;
                s.cursor_rgba[1] = (uint8_t)g;
                s.cursor_rgba[2] = (uint8_t)b;
                s.cursor_rgba[3] = (uint8_t)a;
            }
        } else if (strcmp(argv[i], "--bgrx") == 0) {
            unsigned b = 0, g = 0, r = 0;
            if (sscanf(argv[i + 1], "%u,%u,%u", &b, &g, &r) == 3) {
                s.colour[0] = (uint8_t)b;
                s.colour[1] = (uint8_t)g;
                s.colour[2] = (uint8_t)r;
            }
        }
    }

    pw_init(&argc, &argv);
    s.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(s.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &s);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
    /* Created before the stream, because on_state_changed arms it. */
    s.timer = pw_loop_add_timer(loop, on_timer, &s);

    s.stream = pw_stream_new_simple(loop, argv[1],
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1], NULL), &events, &s);

    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod *params[1];
    /* Offers a single fixed size and pixel format, so a consumer cannot negotiate another. A frame
       rate of 0/1 stands for a variable rate. */
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(s.width, s.height)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)));
    /* The driver flag lets pw_stream_trigger_process start graph cycles, and the mapping flag
       supplies the data pointer that on_process writes through. */
    if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
        fprintf(stderr, "pw_source: connect failed\n");
        return 1;
    }
    pw_main_loop_run(s.loop);
    /* The stream uses the loop, so it is destroyed first. */
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    pw_deinit();
    return 0;
}
