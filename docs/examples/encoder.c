/* An encoder's whole life: B-frames held back and flushed at the end, threads, a rate-control
 * plug-in of the library and one of our own, every error checked.
 *
 *   encoder OUTPUT.m4v [FRAMES]
 *
 * Codes FRAMES (default 50) generated 176x144 pictures at 200 kbit/s. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quor.h>

enum { W = 176, H = 144 };

/* Our own plug-in: counts the frames the encoder reports and keeps the largest. Its instance
 * is a pointer of ours, handed back in every call. */
typedef struct {
  int frames;
  int largest;
} frame_counter;

static int counter_plugin(void *handle, int op, void *param1, void *param2) {
  frame_counter *c = handle;
  switch (op) {
  case QUOR_PLUGIN_INFO:
    ((plugin_info *)param1)->flags = 0; /* no source pictures, no squared errors */
    return 0;
  case QUOR_PLUGIN_CREATE: {
    plugin_create_params *p = param1;
    *(void **)param2 = p->param; /* our record is the instance */
    return 0;
  }
  case QUOR_PLUGIN_DESTROY:
    return 0;
  case QUOR_PLUGIN_BEFORE:
  case QUOR_PLUGIN_FRAME:
    return 0; /* leaves type and quantizer to the rate control before it in the list */
  case QUOR_PLUGIN_AFTER: {
    PluginData *d = param1;
    c->frames++;
    if (d->length > c->largest) c->largest = d->length;
    return 0;
  }
  }
  return QUOR_E_FAILED;
}

static void draw(uint8_t *pic, int n) {
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) pic[y * W + x] = (uint8_t)(((x + 2 * n) ^ (y + n)) & 0xff);
  memset(pic + W * H, 128, W * H / 2);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: encoder OUTPUT.m4v [FRAMES]\n");
    return 2;
  }
  int frames = argc > 2 ? atoi(argv[2]) : 50;
  FILE *out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }

  global_init_params init = {QUOR_VERSION, 0, 0};
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);

  single_params rate = {.version = QUOR_VERSION, .bitrate = 200000};
  frame_counter counter = {0, 0};
  plugin_entry plugins[] = {{quor_plugin_single, &rate}, {counter_plugin, &counter}};
  encoder_create_params create = {
      .version = QUOR_VERSION,
      .width = W,
      .height = H,
      .time_increment = 1,
      .time_resolution = 25, /* 25 frames per second */
      .max_bframes = 2,
      .bquant_ratio = 150,
      .bquant_offset = 100,
      .thread_count = 4,
      .plugin_count = 2,
      .plugin_list = plugins,
  };
  int r = quor_encore(NULL, QUOR_OP_CREATE, &create, NULL);
  if (r < 0) {
    fprintf(stderr, "encoder refused the settings: %d\n", r);
    fclose(out);
    return 1;
  }
  printf("coding on %d threads\n", create.thread_count);

  uint8_t *picture = malloc(W * H * 3 / 2);
  uint8_t *bits = malloc(QUOR_ENC_MAX_FRAME_BYTES(W, H));
  long total = 0;
  int reported = 0, failed = 0;
  if (!picture || !bits) failed = 1;
  /* One call per picture, then flush calls (no picture) until the held B-frames are out. */
  for (int n = 0; !failed; n++) {
    encoder_frame_params frame = {
        .version = QUOR_VERSION,
        .vop_flags = QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS | QUOR_VOP_TRELLIS,
        .motion_flags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8,
        .bitstream = bits,
        .length = QUOR_ENC_MAX_FRAME_BYTES(W, H),
    };
    if (n < frames) {
      draw(picture, n);
      frame.input.csp = QUOR_CSP_I420;
      frame.input.plane[0] = picture;
      frame.input.stride[0] = W;
    } else {
      frame.input.csp = QUOR_CSP_NULL;
    }
    encoder_frame_stats stats = {.version = QUOR_VERSION}; /* left untouched when no frame is reported */
    r = quor_encore(create.handle, QUOR_OP_ENCODE, &frame, &stats);
    if (stats.type > 0) reported++; /* the last flush call may still report a frame */
    if (r == QUOR_E_END_OF_STREAM) break;
    if (r < 0) {
      fprintf(stderr, "frame %d: error %d\n", n, r);
      failed = 1;
      break;
    }
    if (r > 0 && fwrite(bits, 1, (size_t)r, out) != (size_t)r) failed = 1;
    total += r;
  }
  /* Destroy also reports what the plug-ins could not finish. */
  if (quor_encore(create.handle, QUOR_OP_DESTROY, NULL, NULL) < 0) failed = 1;
  if (fclose(out) != 0) failed = 1;
  free(picture);
  free(bits);
  if (failed) {
    remove(argv[1]);
    return 1;
  }
  printf("%d frames, %ld bytes, %.1f kbit/s; our plug-in saw %d frames, the largest %d bytes\n", reported,
         total, total * 8.0 * 25 / frames / 1000, counter.frames, counter.largest);
  return reported == frames && counter.frames == frames ? 0 : 1;
}
