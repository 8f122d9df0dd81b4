// The 1-based support layer of the solvers: allocators, Crout LU with implicit pivoting and its back
// substitution, and the Golub–Kahan–Reinsch SVD, all in single precision with a fixed operation order
// so that the same input always gives the same bits. Failures print the three-line numerical error
// and are returned to the caller; nothing here ends the process.

#include "volume/numerical.h"

#include "base/console.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr int32_t max_sweeps = 1000; // implicit-shift QR sweeps per singular value
constexpr float tiny_pivot = 1.0e-20f;

inline float sign_of(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

// Element count of nl..nh padded down to index 0, so that the returned base pointer stays inside the block.
bool padded_range(int64_t nl, int64_t nh, int64_t* lo, size_t* count) {
  if (nh < nl)
    return false;
  *lo = std::min<int64_t>(nl, 0);
  const int64_t n = nh - *lo + 1;
  if (n <= 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(double))
    return false;
  *count = static_cast<size_t>(n);
  return true;
}

// Applies the plane rotation (c, s) to columns p and q of a 1-based matrix over rows 1..rows.
inline void rotate_columns(float** a, int32_t rows, int32_t p, int32_t q, float c, float s) {
  for (int32_t r = 1; r <= rows; ++r) {
    const float y = a[r][p];
    const float z = a[r][q];
    a[r][p] = y * c + z * s;
    a[r][q] = z * c - y * s;
  }
}

// Householder reduction of a (m × n) to upper bidiagonal form: w the diagonal, rv1 the super-diagonal.
// Returns anorm, the largest |w[i]| + |rv1[i]|.
float bidiagonalize(float** a, int32_t m, int32_t n, float* w, float* rv1, float* g_out) {
  float g = 0.0f;
  float scale = 0.0f;
  float anorm = 0.0f;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t l = i + 1;
    rv1[i] = scale * g;
    g = 0.0f;
    scale = 0.0f;
    float s = 0.0f;
    if (i <= m) {
      // Left reflection zeroes column i below the diagonal.
      for (int32_t k = i; k <= m; ++k)
        scale += std::fabs(a[k][i]);
      if (scale != 0.0f) {
        for (int32_t k = i; k <= m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        float f = a[i][i];
        g = -sign_of(std::sqrt(s), f);
        const float h = f * g - s;
        a[i][i] = f - g;
        for (int32_t j = l; j <= n; ++j) {
          float dot = 0.0f;
          for (int32_t k = i; k <= m; ++k)
            dot += a[k][i] * a[k][j];
          f = dot / h;
          for (int32_t k = i; k <= m; ++k)
            a[k][j] += f * a[k][i];
        }
        for (int32_t k = i; k <= m; ++k)
          a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = 0.0f;
    scale = 0.0f;
    s = 0.0f;
    if (i <= m && i != n) {
      // Right reflection zeroes row i right of the super-diagonal.
      for (int32_t k = l; k <= n; ++k)
        scale += std::fabs(a[i][k]);
      if (scale != 0.0f) {
        for (int32_t k = l; k <= n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const float f = a[i][l];
        g = -sign_of(std::sqrt(s), f);
        const float h = f * g - s;
        a[i][l] = f - g;
        for (int32_t k = l; k <= n; ++k)
          rv1[k] = a[i][k] / h;
        for (int32_t j = l; j <= m; ++j) {
          float dot = 0.0f;
          for (int32_t k = l; k <= n; ++k)
            dot += a[j][k] * a[i][k];
          for (int32_t k = l; k <= n; ++k)
            a[j][k] += dot * rv1[k];
        }
        for (int32_t k = l; k <= n; ++k)
          a[i][k] *= scale;
      }
    }
    anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
  }
  *g_out = g;
  return anorm;
}

// Accumulates the right-hand transformations into v (n × n).
void accumulate_right(float** a, int32_t n, const float* rv1, float g, float** v) {
  int32_t l = n + 1;
  for (int32_t i = n; i >= 1; --i) {
    if (i < n) {
      if (g != 0.0f) {
        for (int32_t j = l; j <= n; ++j)
          v[j][i] = (a[i][j] / a[i][l]) / g; // two divisions: the product a[i][l] * g could underflow
        for (int32_t j = l; j <= n; ++j) {
          float s = 0.0f;
          for (int32_t k = l; k <= n; ++k)
            s += a[i][k] * v[k][j];
          for (int32_t k = l; k <= n; ++k)
            v[k][j] += s * v[k][i];
        }
      }
      for (int32_t j = l; j <= n; ++j) {
        v[i][j] = 0.0f;
        v[j][i] = 0.0f;
      }
    }
    v[i][i] = 1.0f;
    g = rv1[i];
    l = i;
  }
}

// Accumulates the left-hand transformations into a, which becomes U (m × n).
void accumulate_left(float** a, int32_t m, int32_t n, const float* w) {
  for (int32_t i = std::min(m, n); i >= 1; --i) {
    const int32_t l = i + 1;
    float g = w[i];
    for (int32_t j = l; j <= n; ++j)
      a[i][j] = 0.0f;
    if (g != 0.0f) {
      g = 1.0f / g;
      for (int32_t j = l; j <= n; ++j) {
        float s = 0.0f;
        for (int32_t k = l; k <= m; ++k)
          s += a[k][i] * a[k][j];
        const float f = (s / a[i][i]) * g;
        for (int32_t k = i; k <= m; ++k)
          a[k][j] += f * a[k][i];
      }
      for (int32_t j = i; j <= m; ++j)
        a[j][i] *= g;
    } else {
      for (int32_t j = i; j <= m; ++j)
        a[j][i] = 0.0f;
    }
    a[i][i] += 1.0f;
  }
}

// A magnitude that leaves anorm unchanged in single precision counts as zero.
inline bool negligible(float x, float anorm) {
  const float sum = std::fabs(x) + anorm;
  return sum == anorm;
}

// Implicit-shift QR sweeps on the bidiagonal (w, rv1), rotating U (a) and V (v) along.
void diagonalize(float** a, int32_t m, int32_t n, float* w, float* rv1, float** v, float anorm) {
  for (int32_t k = n; k >= 1; --k) {
    for (int32_t sweep = 1; sweep <= max_sweeps; ++sweep) {
      // Find l: rv1[l] negligible (split), or w[l-1] negligible (cancel rv1[l..k] first).
      // rv1[1] is always zero, so l = 1 always splits; testing it explicitly keeps NaN input in range.
      bool cancel = true;
      int32_t l = k;
      for (; l >= 1; --l) {
        if (l == 1 || negligible(rv1[l], anorm)) {
          cancel = false;
          break;
        }
        if (negligible(w[l - 1], anorm))
          break;
      }
      if (cancel) {
        const int32_t nm = l - 1;
        float c = 0.0f;
        float s = 1.0f;
        for (int32_t i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (negligible(f, anorm))
            break;
          const float g = w[i];
          float h = pythag(f, g);
          w[i] = h;
          h = 1.0f / h;
          c = g * h;
          s = -f * h;
          rotate_columns(a, m, nm, i, c, s);
        }
      }
      float z = w[k];
      if (l == k) {
        if (z < 0.0f) { // positive singular values: flip the matching column of V
          w[k] = -z;
          for (int32_t j = 1; j <= n; ++j)
            v[j][k] = -v[j][k];
        }
        break;
      }
      // Shift from the bottom 2 × 2 minor.
      float x = w[l];
      const int32_t nm = k - 1;
      float y = w[nm];
      float g = rv1[nm];
      float h = rv1[k];
      float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
      g = pythag(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + sign_of(g, f))) - h)) / x;
      // Next QR transformation.
      float c = 1.0f;
      float s = 1.0f;
      for (int32_t j = l; j <= nm; ++j) {
        const int32_t i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        rotate_columns(v, n, j, i, c, s);
        z = pythag(f, h);
        w[j] = z;
        if (z != 0.0f) {
          z = 1.0f / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotate_columns(a, m, j, i, c, s);
      }
      rv1[l] = 0.0f;
      rv1[k] = f;
      w[k] = x;
    }
  }
}

} // namespace

void numerical_error(const char* text) {
  kub_console("Numerical Recipes run-time error...\n");
  kub_console("%s\n", text ? text : "");
  kub_console("...now exiting to system...\n");
}

float* new_numerical_vector(int64_t nl, int64_t nh) {
  int64_t lo = 0;
  size_t count = 0;
  float* base = padded_range(nl, nh, &lo, &count) ? static_cast<float*>(std::calloc(count, sizeof(float))) : nullptr;
  if (!base) {
    numerical_error("allocation failure in vector()");
    return nullptr;
  }
  return base - lo;
}

int32_t* new_numerical_ivector(int64_t nl, int64_t nh) {
  int64_t lo = 0;
  size_t count = 0;
  int32_t* base =
      padded_range(nl, nh, &lo, &count) ? static_cast<int32_t*>(std::calloc(count, sizeof(int32_t))) : nullptr;
  if (!base) {
    numerical_error("allocation failure in ivector()");
    return nullptr;
  }
  return base - lo;
}

// A row table for nrl..nrh (padded to index 0) over one block of rows·cols elements; the block is padded
// with max(ncl, 0) leading elements so that every row pointer, m[i] = &element(i, 0), lies inside it.
float** new_numerical_matrix(int64_t nrl, int64_t nrh, int64_t ncl, int64_t nch) {
  int64_t rlo = 0;
  size_t rcount = 0;
  float** rows = nullptr;
  if (padded_range(nrl, nrh, &rlo, &rcount))
    rows = static_cast<float**>(std::calloc(rcount, sizeof(float*)));
  if (!rows) {
    numerical_error("allocation failure 1 in matrix()");
    return nullptr;
  }
  rows -= rlo;
  const int64_t nrow = nrh - nrl + 1;
  const int64_t ncol = nch - ncl + 1;
  const int64_t pad = std::max<int64_t>(ncl, 0);
  float* block = nullptr;
  int64_t cells = 0;
  if (ncol > 0 && !__builtin_mul_overflow(nrow, ncol, &cells) && !__builtin_add_overflow(cells, pad, &cells) &&
      static_cast<uint64_t>(cells) <= std::numeric_limits<size_t>::max() / sizeof(float))
    block = static_cast<float*>(std::calloc(static_cast<size_t>(cells), sizeof(float)));
  if (!block) {
    std::free(rows + rlo);
    numerical_error("allocation failure 2 in matrix()");
    return nullptr;
  }
  for (int64_t i = nrl; i <= nrh; ++i)
    rows[i] = block + pad + (i - nrl) * ncol - ncl;
  return rows;
}

void delete_numerical_vector(float* v, int64_t nl, int64_t /*nh*/) {
  if (v)
    std::free(v + std::min<int64_t>(nl, 0));
}

void delete_numerical_vector(int32_t* v, int64_t nl, int64_t /*nh*/) {
  if (v)
    std::free(v + std::min<int64_t>(nl, 0));
}

void delete_numerical_matrix(float** m, int64_t nrl, int64_t /*nrh*/, int64_t ncl, int64_t /*nch*/) {
  if (!m)
    return;
  std::free(m[nrl] + ncl - std::max<int64_t>(ncl, 0));
  std::free(m + std::min<int64_t>(nrl, 0));
}

float SQR(float a) { return a == 0.0f ? 0.0f : a * a; }

float pythag(float a, float b) {
  const float absa = std::fabs(a);
  const float absb = std::fabs(b);
  if (absa > absb)
    return absa * std::sqrt(1.0f + SQR(absb / absa));
  return absb == 0.0f ? 0.0f : absb * std::sqrt(1.0f + SQR(absa / absb));
}

int32_t lu_decomposition(float** a, int32_t n, int32_t* indx, float* d) {
  float* scale = new_numerical_vector(1, n);
  if (!scale)
    return -1;
  *d = 1.0f;
  for (int32_t i = 1; i <= n; ++i) {
    float big = 0.0f;
    for (int32_t j = 1; j <= n; ++j)
      big = std::max(big, std::fabs(a[i][j]));
    if (big == 0.0f) {
      numerical_error("Singular matrix in routine ludcmp");
      delete_numerical_vector(scale, 1, n);
      return -1;
    }
    scale[i] = 1.0f / big;
  }
  for (int32_t j = 1; j <= n; ++j) {
    for (int32_t i = 1; i < j; ++i) {
      float sum = a[i][j];
      for (int32_t k = 1; k < i; ++k)
        sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    float big = 0.0f;
    int32_t imax = j;
    for (int32_t i = j; i <= n; ++i) {
      float sum = a[i][j];
      for (int32_t k = 1; k < j; ++k)
        sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const float candidate = scale[i] * std::fabs(sum);
      if (candidate >= big) { // ties go to the later row
        big = candidate;
        imax = i;
      }
    }
    if (imax != j) {
      for (int32_t k = 1; k <= n; ++k)
        std::swap(a[imax][k], a[j][k]);
      *d = -*d;
      scale[imax] = scale[j];
    }
    indx[j] = imax;
    if (a[j][j] == 0.0f)
      a[j][j] = tiny_pivot;
    if (j != n)
      for (int32_t i = j + 1; i <= n; ++i)
        a[i][j] /= a[j][j];
  }
  delete_numerical_vector(scale, 1, n);
  return 0;
}

void lu_back_substitution(float** a, int32_t n, const int32_t* indx, float* b) {
  int32_t first = 0; // first non-zero entry of b once found
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t ip = indx[i];
    float sum = b[ip];
    b[ip] = b[i];
    if (first != 0) {
      for (int32_t j = first; j < i; ++j)
        sum -= a[i][j] * b[j];
    } else if (sum != 0.0f) {
      first = i;
    }
    b[i] = sum;
  }
  for (int32_t i = n; i >= 1; --i) {
    float sum = b[i];
    for (int32_t j = i + 1; j <= n; ++j)
      sum -= a[i][j] * b[j];
    b[i] = sum / a[i][i];
  }
}

int32_t sv_decomposition(float** a, int32_t m, int32_t n, float* w, float** v) {
  float* rv1 = new_numerical_vector(1, n);
  if (!rv1)
    return -1;
  float g = 0.0f;
  const float anorm = bidiagonalize(a, m, n, w, rv1, &g);
  accumulate_right(a, n, rv1, g, v);
  accumulate_left(a, m, n, w);
  diagonalize(a, m, n, w, rv1, v, anorm);
  delete_numerical_vector(rv1, 1, n);
  return 0;
}
