// thomson: writes dti/gradient_vectors_table.cpp, the built-in MPG direction table. Row r holds the
// set for n = r + 6 directions; n = 6, 13 and 30 are fixed sets, every other n in 7..129 is the
// lowest-energy arrangement found for n unit charges on the whole sphere with 1/r repulsion (the
// Thomson problem), from many seeded random starts each relaxed by L-BFGS.
//
//   thomson OUTPUT.cpp [THREADS] [RESTART_SCALE]
//
// Deterministic for a given RESTART_SCALE: every start has its own seed and the best start wins
// (ties to the lower start index), whatever the thread count.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int k_min_n = 6;
constexpr int k_max_n = 129;
constexpr int k_rows = 129;

// The fixed sets (n = 6 is ±0.707 and deliberately not normalised).
const double k_row6[6][3] = {{0.707, 0, 0.707},
                             {-0.707, 0, 0.707},
                             {0, 0.707, 0.707},
                             {0, 0.707, -0.707},
                             {0.707, 0.707, 0},
                             {-0.707, 0.707, 0}};
const double k_row13[13][3] = {{-0.754267, 0.173500, -0.633229},
                               {0.330321, -0.372227, 0.867372},
                               {-0.533036, -0.458932, 0.710813},
                               {-0.686808, -0.708384, -0.162748},
                               {-0.321357, 0.941504, -0.101486},
                               {0.617869, 0.786068, -0.018273},
                               {0.019352, 0.576223, 0.817064},
                               {0.311369, -0.948900, 0.051358},
                               {-0.882506, 0.313695, 0.350398},
                               {-0.038449, -0.536051, -0.843309},
                               {0.184148, 0.468947, -0.863816},
                               {0.936882, 0.003852, 0.349625},
                               {0.813568, -0.236011, -0.531419}};
const double k_row30[30][3] = {
    {-0.006654, 0.898918, 0.438067},   {0.910432, 0.375861, -0.172745},   {-0.739286, 0.066128, -0.670137},
    {-0.119882, 0.594207, -0.795328},  {-0.639563, 0.726562, 0.251131},   {0.639563, -0.726562, -0.251131},
    {-0.667876, -0.544736, 0.507154},  {0.296407, -0.436030, -0.849718},  {0.016513, -0.873455, -0.486624},
    {-0.503801, -0.553036, -0.663578}, {-0.974931, 0.216192, -0.052637},  {0.464845, 0.775385, -0.427431},
    {0.624262, -0.609878, 0.488207},   {0.174067, -0.971582, 0.160404},   {0.288300, 0.446205, 0.847221},
    {-0.623982, 0.663039, -0.413552},  {0.453897, 0.268396, -0.849671},   {0.965072, -0.241654, 0.101194},
    {-0.834456, 0.067047, 0.546981},   {-0.902484, -0.411365, -0.127678}, {0.819761, -0.157436, -0.550642},
    {0.587501, 0.769195, 0.251359},    {-0.459447, -0.888195, -0.004339}, {-0.274944, -0.145673, 0.950361},
    {-0.369846, 0.465979, 0.803790},   {-0.086213, 0.978861, -0.185470},  {0.818783, 0.195207, 0.539897},
    {-0.178395, -0.035620, -0.983314}, {0.381426, -0.195029, 0.903592},   {-0.059071, -0.716929, 0.694639}};

double energy(const std::vector<double>& p, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      const double dx = p[3 * i] - p[3 * j], dy = p[3 * i + 1] - p[3 * j + 1], dz = p[3 * i + 2] - p[3 * j + 2];
      e += 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  return e;
}

// Tangential Coulomb forces; returns the energy. f is 3n.
double forces(const std::vector<double>& p, int n, std::vector<double>& f) {
  std::fill(f.begin(), f.end(), 0.0);
  double e = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      const double dx = p[3 * i] - p[3 * j], dy = p[3 * i + 1] - p[3 * j + 1], dz = p[3 * i + 2] - p[3 * j + 2];
      const double r2 = dx * dx + dy * dy + dz * dz;
      const double inv = 1.0 / std::sqrt(r2);
      e += inv;
      const double s = inv * inv * inv;
      f[3 * i] += s * dx;
      f[3 * i + 1] += s * dy;
      f[3 * i + 2] += s * dz;
      f[3 * j] -= s * dx;
      f[3 * j + 1] -= s * dy;
      f[3 * j + 2] -= s * dz;
    }
  for (int i = 0; i < n; ++i) {
    const double d = f[3 * i] * p[3 * i] + f[3 * i + 1] * p[3 * i + 1] + f[3 * i + 2] * p[3 * i + 2];
    for (int a = 0; a < 3; ++a)
      f[3 * i + a] -= d * p[3 * i + a];
  }
  return e;
}

void normalise(std::vector<double>& p, int n) {
  for (int i = 0; i < n; ++i) {
    const double l = std::sqrt(p[3 * i] * p[3 * i] + p[3 * i + 1] * p[3 * i + 1] + p[3 * i + 2] * p[3 * i + 2]);
    for (int a = 0; a < 3; ++a)
      p[3 * i + a] /= l;
  }
}

// Energy and gradient as a function of unnormalised vectors x (each point is x_i/|x_i|), so the
// minimisation is unconstrained; g is 3n.
double energy_grad(const std::vector<double>& x, int n, std::vector<double>& y, std::vector<double>& g) {
  y = x;
  std::vector<double> len(n);
  for (int i = 0; i < n; ++i) {
    len[i] = std::sqrt(x[3 * i] * x[3 * i] + x[3 * i + 1] * x[3 * i + 1] + x[3 * i + 2] * x[3 * i + 2]);
    for (int a = 0; a < 3; ++a)
      y[3 * i + a] /= len[i];
  }
  const double e = forces(y, n, g); // tangential forces = -dE/dy projected
  for (int i = 0; i < 3 * n; ++i)
    g[i] = -g[i] / len[i / 3];
  return e;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double a : v)
    m = std::max(m, std::fabs(a));
  return m;
}

// L-BFGS (memory 8, backtracking line search) from the points in p until the largest gradient
// component is below gtol or max_iter steps are done. Near the minimum the energy no longer resolves
// a step, so a step that keeps the energy within rounding and lowers the gradient is taken too.
double minimise(int n, std::vector<double>& p, double gtol, int max_iter) {
  const int dim = 3 * n;
  std::vector<double> x = p, y(dim), g(dim), xn(dim), gn(dim), d(dim);
  constexpr int m = 8;
  std::vector<std::vector<double>> S(m, std::vector<double>(dim)), Y(m, std::vector<double>(dim));
  std::vector<double> rho(m), alpha(m);
  int stored = 0, head = 0;
  double e = energy_grad(x, n, y, g);
  for (int it = 0; it < max_iter; ++it) {
    const double gmax = max_abs(g);
    if (gmax < gtol)
      break;
    if (it % 200 == 199) { // keep |x_i| near 1 for conditioning; restart the memory
      normalise(x, n);
      e = energy_grad(x, n, y, g);
      stored = 0;
    }
    d = g;
    for (int k = 0; k < stored; ++k) {
      const int j = (head - 1 - k + m) % m;
      double a = 0;
      for (int i = 0; i < dim; ++i)
        a += S[j][i] * d[i];
      alpha[j] = rho[j] * a;
      for (int i = 0; i < dim; ++i)
        d[i] -= alpha[j] * Y[j][i];
    }
    double gamma = 0.1 / n;
    if (stored > 0) {
      const int j = (head - 1 + m) % m;
      double yy = 0, sy = 0;
      for (int i = 0; i < dim; ++i)
        yy += Y[j][i] * Y[j][i], sy += S[j][i] * Y[j][i];
      gamma = sy / yy;
    }
    for (auto& v : d)
      v *= gamma;
    for (int k = stored - 1; k >= 0; --k) {
      const int j = (head - 1 - k + m) % m;
      double b = 0;
      for (int i = 0; i < dim; ++i)
        b += Y[j][i] * d[i];
      b *= rho[j];
      for (int i = 0; i < dim; ++i)
        d[i] += S[j][i] * (alpha[j] - b);
    }
    double gd = 0;
    for (int i = 0; i < dim; ++i)
      gd += g[i] * d[i];
    if (gd <= 0) { // not a descent direction: fall back to the gradient
      for (int i = 0; i < dim; ++i)
        d[i] = g[i] * (0.1 / n);
      gd = 0;
      for (int i = 0; i < dim; ++i)
        gd += g[i] * d[i];
      stored = 0;
    }
    double t = 1.0, en = 0;
    bool ok = false;
    for (int ls = 0; ls < 40; ++ls, t *= 0.5) {
      for (int i = 0; i < dim; ++i)
        xn[i] = x[i] - t * d[i];
      en = energy_grad(xn, n, y, gn);
      if (en <= e - 1e-4 * t * gd || (std::fabs(en - e) <= 1e-13 * e && max_abs(gn) < gmax)) {
        ok = true;
        break;
      }
    }
    if (!ok)
      break; // at the rounding floor
    double sy = 0;
    for (int i = 0; i < dim; ++i) {
      S[head][i] = xn[i] - x[i];
      Y[head][i] = gn[i] - g[i];
      sy += S[head][i] * Y[head][i];
    }
    if (sy > 0) {
      rho[head] = 1.0 / sy;
      head = (head + 1) % m;
      stored = std::min(stored + 1, m);
    }
    x.swap(xn);
    g.swap(gn);
    e = en;
  }
  p = x;
  normalise(p, n);
  return energy(p, n);
}

// One start: uniform random points, relaxed far enough to tell the basins apart by energy.
double screen(int n, uint64_t seed, std::vector<double>& p) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  p.assign(3 * n, 0.0);
  for (auto& v : p)
    v = gauss(rng);
  normalise(p, n);
  return minimise(n, p, 1e-6, 4000);
}

int restarts_for(int n, double scale) {
  const int base = n <= 60 ? 600 : 400;
  return std::max(8, static_cast<int>(base * scale));
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: thomson OUTPUT.cpp [THREADS] [RESTART_SCALE]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const double scale = argc > 3 ? std::atof(argv[3]) : 1.0;

  std::vector<std::vector<double>> rows(k_rows);
  auto fixed = [&](int n, const double(*src)[3]) { rows[n - k_min_n].assign(&src[0][0], &src[0][0] + 3 * n); };
  fixed(6, k_row6);
  fixed(13, k_row13);
  fixed(30, k_row30);

  for (int n = 7; n <= k_max_n; ++n) {
    if (n == 13 || n == 30)
      continue;
    const int starts = restarts_for(n, scale);
    std::vector<double> best_e(starts);
    std::vector<std::vector<double>> best_p(starts);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int s = next.fetch_add(1); s < starts; s = next.fetch_add(1))
          best_e[s] = screen(n, 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(n * 1000 + s + 1), best_p[s]);
      });
    for (auto& t : pool)
      t.join();
    int win = 0;
    int hits = 0;
    for (int s = 1; s < starts; ++s)
      if (best_e[s] < best_e[win])
        win = s;
    for (int s = 0; s < starts; ++s)
      if (best_e[s] - best_e[win] < 1e-7)
        ++hits;
    rows[n - k_min_n] = best_p[win];
    const double e = minimise(n, rows[n - k_min_n], 1e-10, 40000);
    std::vector<double> f(3 * n);
    forces(rows[n - k_min_n], n, f);
    std::fprintf(stderr, "n=%3d  E=%.9f  max force %.1e  (%d of %d starts)\n", n, e, max_abs(f), hits, starts);
  }

  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// Generated by tools/thomson (tools/CMakeLists.txt); do not edit by hand.\n"
               "// Row r: n = r + 6 directions; n = 6, 13 and 30 are the fixed sets, the others minimum-energy\n"
               "// Thomson arrangements stored to six decimals. Unused entries and rows 124..128 are zero.\n"
               "#include \"dti/gradient_vectors.h\"\n\n"
               "const float gradient_vectors[129][129][3] = {\n");
  for (int n = k_min_n; n <= k_max_n; ++n) {
    const auto& p = rows[n - k_min_n];
    std::fprintf(out, "    {// n = %d\n", n);
    for (int i = 0; i < n; ++i) {
      double v[3];
      for (int a = 0; a < 3; ++a) {
        v[a] = p[3 * i + a];
        if (std::fabs(v[a]) < 5e-7)
          v[a] = 0.0; // no "-0.000000"
      }
      std::fprintf(out, "     {%.6ff, %.6ff, %.6ff},\n", v[0], v[1], v[2]);
    }
    std::fprintf(out, "    },\n");
  }
  std::fprintf(out, "};\n");
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
