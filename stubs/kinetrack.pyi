# kinetrack star-imports math_utils (which has no __all__) when it loads, so every public
# name of math_utils, np included, is a name of kinetrack too.
import os
from dataclasses import dataclass as dataclass
from enum import Enum as Enum
from typing import Dict as Dict
from typing import List as List

from math_utils import *

class JointArea(Enum):
    HEAD = "HEAD"
    ARM = "ARM"
    WAIST = "WAIST"
    LEG = "LEG"

@dataclass
class JointInfo:
    name: str
    lower_limit: float
    upper_limit: float
    kp: float
    kd: float

robot_model: Dict[JointArea, List[JointInfo]]

class Wbt_env:
    # Robot tables (29 joints). float64 arrays unless marked float32.
    body_index: list[int]
    motion_anchor_body_index: list[int]
    robot_anchor_body_index: list[int]
    action_scales: np.ndarray
    default_joint_pos: np.ndarray
    default_joint_vel: np.ndarray
    kp: np.ndarray
    kd: np.ndarray
    effort_limit_sim: np.ndarray
    action_min: list[float]
    action_max: list[float]
    action_min_a: np.ndarray  # float32
    action_max_a: np.ndarray  # float32
    kp_a: np.ndarray  # float32
    kd_a: np.ndarray  # float32
    effort_limit: np.ndarray  # float32, (1, 29)
    orig_names: list[str]
    orig_names_e: list[str]
    target_names: list[str]
    name_to_idx: dict[str, int]
    name_to_idx_e: dict[str, int]
    target_indices: list[int]
    target_indices_e: list[int]
    orig_names_joint: list[str]
    target_names_joint: list[str]
    name_to_idx_joint: dict[str, int]
    target_indices_joint: list[int]
    target_names_action: list[str]
    orig_names_action: list[str]
    name_to_idx_action: dict[str, int]
    target_indices_action: list[int]
    sim_decimation: int
    sim_dt: float
    control_dt: float
    # Motion selection and state. The arrays of a loaded motion are instance attributes
    # named after the motion (f"{file}_joint_pos", ...), so they are not declared here.
    file: str
    current_dir: str | os.PathLike[str]
    time_steps: int
    motion: np.lib.npyio.NpzFile
    motion_init_align: TransformAlignment
    def __init__(self, current_dir, file="stand", time_steps=0): ...
    def load_motion(self): ...
    @property
    def command(self) -> np.ndarray: ...
    @property
    def joint_pos(self) -> np.ndarray: ...
    @property
    def joint_vel(self) -> np.ndarray: ...
    @property
    def body_pos_w(self) -> np.ndarray: ...
    @property
    def body_quat_w(self) -> np.ndarray: ...
    @property
    def body_lin_vel_w(self) -> np.ndarray: ...
    @property
    def body_ang_vel_w(self) -> np.ndarray: ...
    @property
    def anchor_pos_w(self) -> np.ndarray: ...
    @property
    def anchor_pos_w0(self) -> np.ndarray: ...
    @property
    def anchor_quat_w(self) -> np.ndarray: ...
    @property
    def anchor_lim_vel_w(self) -> np.ndarray: ...
    @property
    def anchor_ang_vel_w(self) -> np.ndarray: ...
    def update_time_steps(self, step): ...
    def reset(self): ...
