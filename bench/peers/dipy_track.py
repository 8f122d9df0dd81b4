# DIPY's side of the tracking comparison, as one whole process: load, OLS tensor peaks in the mask,
# deterministic tracking from N seeds in each sphere (FA cutoff, step, length as given), .tck out.
# Usage: dipy_track.py DIR OUT.tck SEEDS STEP CUTOFF MAXLEN_MM X,Y,Z,R [X,Y,Z,R ...]
import sys
import nibabel as nib
import numpy as np
from dipy.core.gradients import gradient_table
from dipy.data import default_sphere
from dipy.direction import peaks_from_model
from dipy.io import read_bvals_bvecs
from dipy.io.stateful_tractogram import Space, StatefulTractogram
from dipy.io.streamline import save_tractogram
from dipy.reconst.dti import TensorModel
from dipy.tracking.local_tracking import LocalTracking
from dipy.tracking.stopping_criterion import ThresholdStoppingCriterion
from dipy.tracking.streamline import Streamlines

d, out, n, step, cutoff, maxlen = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), \
    float(sys.argv[5]), float(sys.argv[6])
img = nib.load(d + "/dwi.nii")
data = np.asanyarray(img.dataobj)
mask = np.asanyarray(nib.load(d + "/mask.nii").dataobj) > 0
bvals, bvecs = read_bvals_bvecs(d + "/dwi.bval", d + "/dwi.bvec")
model = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="OLS")
peaks = peaks_from_model(model, data, default_sphere, 0.5, 25, mask=mask, npeaks=1)
fa = model.fit(data, mask=mask).fa
rng = np.random.default_rng(1)
seeds = []
for s in sys.argv[7:]:
    x, y, z, r = (float(v) for v in s.split(","))
    p = rng.normal(size=(n, 3))
    p = p / np.linalg.norm(p, axis=1)[:, None] * (rng.random(n) ** (1 / 3))[:, None] * r
    seeds.append(np.asarray((x, y, z)) + p)
world_to_voxel = np.linalg.inv(img.affine)
seeds = nib.affines.apply_affine(world_to_voxel, np.concatenate(seeds))
lines = Streamlines(LocalTracking(peaks, ThresholdStoppingCriterion(fa, cutoff), seeds, np.eye(4),
                                  step_size=step, maxlen=int(maxlen / step / 2), return_all=True))
save_tractogram(StatefulTractogram(lines, img, Space.VOX), out, bbox_valid_check=False)
