/* yuv_compare: PSNR between two raw I420 files of the same size.
 * usage: yuv_compare -w W -h H [-f] A.yuv B.yuv  -> per-plane average PSNR over the common frames
 * (one of the files may be -, standard input); -f first prints "frame N y PSNR" for every frame */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"

static double psnr(double sse, double n) { return sse > 0 ? 10.0 * log10(255.0 * 255.0 * n / sse) : 99.99; }

int main(int argc, char **argv) {
  int w = 0, h = 0, i, per_frame = 0;
  const char *files[2] = {NULL, NULL};
  int nfiles = 0;
  for (i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-w") && i + 1 < argc) w = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-h") && i + 1 < argc) h = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-f")) per_frame = 1;
    else if (nfiles < 2) files[nfiles++] = argv[i];
    else nfiles = 3;
  }
  if (w <= 0 || h <= 0 || (w | h) & 1 || nfiles != 2 || (!strcmp(files[0], "-") && !strcmp(files[1], "-"))) {
    fprintf(stderr, "usage: yuv_compare -w W -h H [-f] A.yuv B.yuv   (one of them may be - for standard input;\n"
            "  -f: also one line per frame, \"frame N y PSNR\")\n"
            EXIT_STATUS_HELP);
    return 2;
  }
  FILE *fa = cli_open_input(files[0]), *fb = cli_open_input(files[1]);
  if (!fa || !fb) {
    fprintf(stderr, "yuv_compare: cannot open %s\n", !fa ? files[0] : files[1]);
    return 1;
  }
  const size_t ysize = (size_t)w * h, csize = ysize / 4, fsize = ysize + 2 * csize;
  unsigned char *a = malloc(fsize), *b = malloc(fsize);
  double sse[3] = {0, 0, 0}, sum_psnr_y = 0, min_psnr_y = 1e9;
  long frames = 0;
  if (!a || !b) return 1;
  while (fread(a, 1, fsize, fa) == fsize && fread(b, 1, fsize, fb) == fsize) {
    double fs[3] = {0, 0, 0};
    size_t k;
    for (k = 0; k < fsize; ++k) {
      double d = (double)a[k] - b[k];
      fs[k < ysize ? 0 : k < ysize + csize ? 1 : 2] += d * d;
    }
    for (k = 0; k < 3; ++k) sse[k] += fs[k];
    double py = psnr(fs[0], (double)ysize);
    if (per_frame) printf("frame %ld y %.4f\n", frames, py);
    sum_psnr_y += py;
    if (py < min_psnr_y) min_psnr_y = py;
    ++frames;
  }
  if (!frames) {
    fprintf(stderr, "yuv_compare: no complete frame in common\n");
    return 1;
  }
  printf("frames %ld  psnr y %.2f u %.2f v %.2f dB  (mean of frames y %.2f, min y %.2f)\n", frames,
         psnr(sse[0], (double)ysize * frames), psnr(sse[1], (double)csize * frames),
         psnr(sse[2], (double)csize * frames), sum_psnr_y / frames, min_psnr_y);
  free(a);
  free(b);
  fclose(fa);
  fclose(fb);
  return 0;
}
