#!/usr/bin/env bash
# A tiny LAMMPS parallel-tempering run: 108 Lennard-Jones atoms, 4 partitions at T* = 0.80..0.92,
# 200 exchange attempts. Usage: lammps_temper.sh DIR (writes log.lammps and log.lammps.0..3 there).
# Exits 77 when lmp or mpirun is missing.
set -euo pipefail
dir=$1
command -v lmp > /dev/null && command -v mpirun > /dev/null || { echo "lmp or mpirun not installed"; exit 77; }
if [ "$(id -u)" = 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
mkdir -p "$dir" && cd "$dir"
cat > in.temper <<'INPUT'
# 108 LJ atoms, parallel tempering over 4 partitions
units           lj
atom_style      atomic
variable        t world 0.80 0.84 0.88 0.92
lattice         fcc 0.8442
region          box block 0 3 0 3 0 3
create_box      1 box
create_atoms    1 box
mass            1 1.0
velocity        all create ${t} 4928459 loop geom
pair_style      lj/cut 2.5
pair_coeff      1 1 1.0 1.0 2.5
neighbor        0.3 bin
fix             1 all nvt temp ${t} ${t} 0.5
thermo_style    custom step temp pe etotal press
thermo          50
timestep        0.005
run             1000
temper          20000 100 ${t} 1 3847 58382
INPUT
OMP_NUM_THREADS=1 mpirun --oversubscribe -np 4 lmp -partition 4x1 -in in.temper -screen none > mpirun.out 2>&1 \
  || { cat mpirun.out; exit 1; }
