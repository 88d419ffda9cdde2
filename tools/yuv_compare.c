/* yuv_compare: PSNR (and SSIM) between two raw I420 files of the same size.
 * usage: yuv_compare -w W -h H [-f] [-s] A.yuv B.yuv  -> per-plane average PSNR over the common frames
 * (one of the files may be -, standard input); -f first prints "frame N y PSNR" for every frame;
 * -s adds a line "ssim y S (D dB, min y S)": luma SSIM, mean over frames of the mean over 8x8 windows
 * on a 4-sample grid, in double precision from exact integer sums */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"

/* Identical planes would divide by zero, so they report 99.99. An error of 1 in every sample gives
   sse equal to n and about 48.13 dB. */
static double psnr(double sse, double n) { return sse > 0 ? 10.0 * log10(255.0 * 255.0 * n / sse) : 99.99; }

/* Mean SSIM of the luma planes a and b (stride w) over 8x8 windows every 4 samples; 1 when no window fits. */
static double ssim_plane(const unsigned char *a, const unsigned char *b, int w, int h) {
  const double c1 = (0.01 * 255) * (0.01 * 255) * 64 * 64, c2 = (0.03 * 255) * (0.03 * 255) * 64 * 63;
  double sum = 0;
  long windows = 0;
  int x, y, i, j;
  for (y = 0; y + 8 <= h; y += 4)
    for (x = 0; x + 8 <= w; x += 4) {
      long sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (i = 0; i < 8; ++i) {
        const unsigned char *pa = a + (size_t)(y + i) * w + x, *pb = b + (size_t)(y + i) * w + x;
        for (j = 0; j < 8; ++j) {
          sa += pa[j];
          sb += pb[j];
          saa += pa[j] * pa[j];
          sbb += pb[j] * pb[j];
          sab += pa[j] * pb[j];
        }
      }
      /* 64 * 64 times the means' products, 64 * 63 times the unbiased (co)variances */
      const double m = (double)sa * sb, va = 64.0 * saa - (double)sa * sa, vb = 64.0 * sbb - (double)sb * sb,
                   cov = 64.0 * sab - (double)sa * sb;
      sum += (2 * m + c1) * (2 * cov + c2) / (((double)sa * sa + (double)sb * sb + c1) * (va + vb + c2));
      ++windows;
    }
  return windows ? sum / windows : 1.0;
}

static double ssim_db(double s) { return s < 1 ? -10.0 * log10(1 - s) : 99.99; }

int main(int argc, char **argv) {
  int w = 0, h = 0, i, per_frame = 0, with_ssim = 0;
  const char *files[2] = {NULL, NULL};
  int nfiles = 0;
  for (i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-w") && i + 1 < argc) w = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-h") && i + 1 < argc) h = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-f")) per_frame = 1;
    else if (!strcmp(argv[i], "-s")) with_ssim = 1;
    else if (nfiles < 2) files[nfiles++] = argv[i];
    else nfiles = 3;
  }
  if (w <= 0 || h <= 0 || (w | h) & 1 || nfiles != 2 || (!strcmp(files[0], "-") && !strcmp(files[1], "-"))) {
    fprintf(stderr, "usage: yuv_compare -w W -h H [-f] [-s] A.yuv B.yuv   (one of them may be - for standard input;\n"
            "  -f: also one line per frame, \"frame N y PSNR\"; -s: also luma SSIM, \"ssim y S (D dB, min y S)\")\n"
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
  double sse[3] = {0, 0, 0}, sum_psnr_y = 0, min_psnr_y = 1e9, sum_ssim = 0, min_ssim = 1;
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
    if (with_ssim) {
      const double fs_ssim = ssim_plane(a, b, w, h);
      sum_ssim += fs_ssim;
      if (fs_ssim < min_ssim) min_ssim = fs_ssim;
    }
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
  if (with_ssim)
    printf("ssim y %.6f (%.3f dB, min y %.6f)\n", sum_ssim / frames, ssim_db(sum_ssim / frames), min_ssim);
  free(a);
  free(b);
  fclose(fa);
  fclose(fb);
  return 0;
}
