# DIPY's side of the maps comparison, as one whole process: load the DWI, OLS tensor fit in the mask,
# FA, MD and the principal eigenvector, written as NIfTI. Usage: dipy_maps.py DIR OUT_PREFIX
import sys
import nibabel as nib
import numpy as np
from dipy.core.gradients import gradient_table
from dipy.io import read_bvals_bvecs
from dipy.reconst.dti import TensorModel

d, prefix = sys.argv[1], sys.argv[2]
img = nib.load(d + "/dwi.nii")
data = np.asanyarray(img.dataobj)
mask = np.asanyarray(nib.load(d + "/mask.nii").dataobj) > 0
bvals, bvecs = read_bvals_bvecs(d + "/dwi.bval", d + "/dwi.bvec")
fit = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="OLS").fit(data, mask=mask)
for name, value in (("fa", fit.fa), ("md", fit.md), ("v1", fit.evecs[..., 0])):
    nib.save(nib.Nifti1Image(value.astype(np.float32), img.affine), "%s_%s.nii.gz" % (prefix, name))
