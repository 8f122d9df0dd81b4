#pragma once
// Diffusion tensor fit (ordinary least squares on the log signal, Basser 1994) at a voxel or at a real
// position, its eigen-analysis (Householder tridiagonalisation + QL with implicit shifts) and the
// derived scalars. KubDiffusionTensorData is one worker's scratch record: create one per thread and
// reuse it for every voxel. Functions keep no global state; each touches only the record passed in.
//
// Speed: the pseudo-inverse of the design matrix depends only on the MPG setting. A record builds it
// on the first fit for a setting and keeps it while the setting stays the same; a run over many
// workers may instead build one KubDtiPseudoInverse and attach it to every record. Either way the
// tensors are bit-identical to KUBdti_SolveLinearEquationsForDiffusionTensorData on the same input.

#include "dti/dti_data.h"
#include "base/owner.h"
#include "volume/matrix.h"
#include "volume/raw_volume.h"

#include <cstdint>

// Pseudo-inverse of the design matrix of one MPG setting, shared read-only by any number of records.
struct KubDtiPseudoInverse {
  int32_t num_DTI_channels; // the setting it was built for
  int32_t num_So_channels;
  int32_t num_DWI;                               // rows of the design matrix
  float b_values[KUB_DTI_MAX_CHANNELS];          // copy of the setting's DWI b values, [0..num_DWI-1]
  KubVector3D MPG_vectors[KUB_DTI_MAX_CHANNELS]; // copy of the setting's DWI directions, [0..num_DWI-1]
  float* design;                                 // [num_DWI·6] row k = (gx², gy², gz², 2gxgy, 2gygz, 2gxgz)
  float* pinv;                                   // [num_DWI·6] pinv[k·6 + i]: weight of ADC k in component i
               // (Dxx, Dyy, Dzz, Dxy, Dyz, Dzx), i.e. the 6 × nDWI pseudo-inverse transposed
};

// CONSTRUCTOR: pseudo-inverse for dti_data's current setting; nullptr when dti_data is nullptr, nDWI
// is outside 6..256, or the SVD fails (after the solver's own message).
KubDtiPseudoInverse* KUBdti_NewPseudoInverseOfDesignMatrix(const KubDtiData* dti_data);
// DESTRUCTOR: ignores nullptr.
void KUBdti_DeletePseudoInverseOfDesignMatrix(KubDtiPseudoInverse* pinv);
// 1 when pinv was built for exactly dti_data's present counts, b values and directions, else 0.
int32_t KUBdti_CheckPseudoInverseMatchesSetting(const KubDtiPseudoInverse* pinv, const KubDtiData* dti_data);

struct KubDiffusionTensorData {
  float eigenvectors[4][4];               // 1-based 3×3: the symmetric tensor before diagonalisation, afterwards
                                          // column k ([1][k], [2][k], [3][k]) is the unit eigenvector of eigenvalues[k]
  float eigenvalues[4];                   // 1-based; after diagonalisation ascending: [1] λ3, [2] λ2, [3] λ1
  float off_diagonal[4];                  // 1-based work vector; after diagonalisation a copy of the sorted eigenvalues
  KubMatrix* design_matrix;               // nDWI × 6, one row per DWI channel
  KubVector* measured_ADC;                // nDWI apparent diffusion coefficients of the last fit
  float Dxx, Dyy, Dzz, Dxy, Dyz, Dzx;     // tensor components, mm²/s with b in s/mm²
  float So;                               // mean of the So channels at the fitted location
  float direction_cosine;                 // tracking only: cosine between the previous and the new step direction
  int32_t num_DWI;                        // nDWI the record was made for
  const KubDtiPseudoInverse* shared_pinv; // attached by the caller, not owned; may be nullptr
  KubDtiPseudoInverse* own_pinv;          // built on demand by the fits, owned
  const KubDtiPseudoInverse* design_source; // whose design rows design_matrix holds now (internal)
};

// CONSTRUCTOR: record for nDWI = num_DTI_channels - num_So_channels (1..256) with a zero design matrix,
// zero ADC vector and zero tensor; nullptr when an allocation fails or nDWI is out of range.
KubDiffusionTensorData* KUBdti_NewDiffusionTensorData(int32_t num_DTI_channels, int32_t num_So_channels);
// DESTRUCTOR: releases the matrix, the vector, the own pseudo-inverse and the record; ignores nullptr.
void KUBdti_DeleteDiffusionTensorData(KubDiffusionTensorData* DTdata);
// Attaches a shared pseudo-inverse (not owned; must outlive the record's use). It is used only while it
// matches the setting of the data being fitted; nullptr detaches.
void KUBdti_AttachPseudoInverse(KubDiffusionTensorData* DTdata, const KubDtiPseudoInverse* pinv);

// Fit from the channel values at voxel position (indices inside the volume). 1, or 0 when the linear
// solve fails ("Err: Linear Equations Solution failed\n"). Thread-safe with one record per thread.
int32_t KUBdti_CalcDiffusionTensorAtVoxel(const KubDtiData* dti_data,
                                          KubDiffusionTensorData* DTdata,
                                          const KubIntVector3D* position);
// Fit from trilinearly sampled values at a real position (voxel units, clamped at the faces). 1 or 0.
int32_t
KUBdti_CalcDiffusionTensor(const KubDtiData* dti_data, KubDiffusionTensorData* DTdata, const KubVector3D* position);
// Fresh SVD least-squares solve of the filled design matrix and ADC vector; stores the components and the
// symmetric matrix. 1, or 0 after "Err: Linear Equations Solution failed\n".
int32_t KUBdti_SolveLinearEquationsForDiffusionTensorData(KubDiffusionTensorData* DTdata);
// Eigen-decomposition of the matrix in eigenvectors (sorted ascending, unit columns); always 1.
int32_t KUBdti_DiagonalizeDiffusionTensorData(KubDiffusionTensorData* DTdata);
// Fit then diagonalise; 0 when the fit fails, else 1.
int32_t KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(const KubDtiData* dti_data,
                                                       KubDiffusionTensorData* DTdata,
                                                       const KubIntVector3D* position);
int32_t KUBdti_CalcAndDiagnalizeDiffusionTensor(const KubDtiData* dti_data,
                                                KubDiffusionTensorData* DTdata,
                                                const KubVector3D* position);
// Stores six components and the symmetric matrix (for a following diagonalisation).
void KUBdti_SetDiffusionTensorData(
    KubDiffusionTensorData* DTdata, float Dxx, float Dyy, float Dzz, float Dxy, float Dyz, float Dzx);

// ---- scalars (after diagonalisation) ----
float KUBdti_GetLambda1(const KubDiffusionTensorData* DTdata); // largest, eigenvalues[3]
float KUBdti_GetLambda2(const KubDiffusionTensorData* DTdata); // eigenvalues[2]
float KUBdti_GetLambda3(const KubDiffusionTensorData* DTdata); // smallest, eigenvalues[1]
float KUBdti_GetFA(const KubDiffusionTensorData* DTdata);      // fractional anisotropy; NaN for all-zero eigenvalues
float KUBdti_GetADC(const KubDiffusionTensorData* DTdata);     // mean diffusivity ((λ1+λ2)+λ3)·0.33333334
float KUBdti_GetSo(const KubDiffusionTensorData* DTdata);
// 1 when λ1, λ2, λ3 > 0 and 0 <= FA <= 1 (NaN anywhere makes it 0), else 0.
int32_t KUBdti_CheckDiffusionTensorIsValid(const KubDiffusionTensorData* DTdata);

// ---- eigen-decomposition layer: 1-based single-precision arrays, the engine's own copies ----
namespace kub::dti {
float pythag(float a, float b); // √(a²+b²) without destructive overflow
float SQR(float a);             // 0 for 0, else a·a
// Householder reduction of symmetric a[1..n][1..n] to tridiagonal d (diagonal) and e (e[1] = 0, e[i]
// sub-diagonal), a replaced by the orthogonal transformation. n <= 3.
void tred2(float (*a)[4], int32_t n, float* d, float* e);
// QL with implicit shifts on d, e; z accumulates the eigenvectors as columns. After 30 iterations on one
// eigenvalue without convergence: z = identity, d[1..n] = e[1..n] = 1.0e-14. Returns 1, or 0 on that reset.
int32_t tqli(float* d, float* e, int32_t n, float (*z)[4]);
// Sorts arr[1..n] ascending by straight insertion, applying the same moves to brr[1..n].
void sort2(int32_t n, float* arr, float* brr);
// KUBdti_DiagonalizeDiffusionTensorData on each of the n records, eight side by side where the processor
// has the vector unit for it; every record gets the bits of its own diagonalisation.
void diagonalize_records(KubDiffusionTensorData* const* records, int32_t n);
} // namespace kub::dti

#include <memory>
namespace kub {
using DiffusionTensorPtr = Owner<KubDiffusionTensorData, &KUBdti_DeleteDiffusionTensorData>;
using PseudoInversePtr = Owner<KubDtiPseudoInverse, &KUBdti_DeletePseudoInverseOfDesignMatrix>;
} // namespace kub
