#!/usr/bin/env bash
# Tiny LAMMPS parallel-tempering runs: 108 Lennard-Jones atoms, 4 partitions at T* = 0.80..0.92.
# Usage: lammps_temper.sh DIR [MODE] (exits 77 when lmp or mpirun is missing)
#   plain (default): 200 exchange attempts; DIR/log.lammps and log.lammps.0..3
#   chain: the same start, then 2 x 20 attempts with variables in the temper commands (${seed},
#          ${idx}): DIR/one/ as one input with two temper runs, and the same as a restart chain,
#          DIR/part1/ (write_restart) and DIR/part2/ (read_restart, no units line, ${idx} from part1)
#   npt:   temper/npt with fix npt at P* = 2, 40 attempts, Volume in the thermo output; DIR/log.lammps*
#          and DIR/mpirun.out with temper/npt's line for every swap attempt
set -euo pipefail
dir=$1
mode=${2:-plain}
command -v lmp > /dev/null && command -v mpirun > /dev/null || { echo "lmp or mpirun not installed"; exit 77; }
if [ "$(id -u)" = 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
mkdir -p "$dir" && cd "$dir"

run() {  # INPUT [SCREEN]: runs it in the current folder, the screen output to mpirun.out when SCREEN is "screen"
  local screen=(-screen none)
  [ "${2:-}" = screen ] && screen=()
  OMP_NUM_THREADS=1 mpirun --oversubscribe -np 4 lmp -partition 4x1 -in "$1" "${screen[@]}" > mpirun.out 2>&1 \
    || { cat mpirun.out; exit 1; }
}

setup() {  # the system and its equilibration; $1 the thermostat fix
  cat <<INPUT
units           lj
atom_style      atomic
variable        t world 0.80 0.84 0.88 0.92
variable        p world 0 1 2 3
variable        seed equal 3847
lattice         fcc 0.8442
region          box block 0 3 0 3 0 3
create_box      1 box
create_atoms    1 box
mass            1 1.0
velocity        all create \${t} 4928459 loop geom
pair_style      lj/cut 2.5
pair_coeff      1 1 1.0 1.0 2.5
neighbor        0.3 bin
$1
thermo_style    custom step temp pe etotal press vol
thermo          50
timestep        0.005
run             1000
INPUT
}

case $mode in
  plain)
    setup 'fix             1 all nvt temp ${t} ${t} 0.5' | sed 's/ vol$//' > in.temper
    echo 'temper          20000 100 ${t} 1 3847 58382' >> in.temper
    run in.temper
    ;;
  chain)
    mkdir -p one part1 part2
    (cd part1 && { setup 'fix             1 all nvt temp ${t} ${t} 0.5'
                   echo 'temper          2000 100 ${t} 1 ${seed} 58382'
                   echo 'write_restart   restart.${p}'; } > in.part1 && run in.part1)
    idx=$(tail -n 1 part1/log.lammps | cut -d' ' -f2-)
    (cd part2 && cat > in.part2 <<INPUT && run in.part2)
variable        t world 0.80 0.84 0.88 0.92
variable        p world 0 1 2 3
variable        idx world $idx
read_restart    ../part1/restart.\${p}
pair_coeff      1 1 1.0 1.0 2.5
neighbor        0.3 bin
fix             1 all nvt temp \${t} \${t} 0.5
thermo_style    custom step temp pe etotal press vol
thermo          50
timestep        0.005
temper          2000 100 \${t} 1 3847 58382 \${idx}
INPUT
    (cd one && { setup 'fix             1 all nvt temp ${t} ${t} 0.5'
                 echo 'temper          2000 100 ${t} 1 ${seed} 58382'
                 echo "variable        idx world $idx"
                 echo 'temper          2000 100 ${t} 1 3847 58382 ${idx}'; } > in.one && run in.one)
    ;;
  npt)
    setup 'fix             1 all npt temp ${t} ${t} 0.5 iso 2.0 2.0 5.0' > in.temper
    echo 'temper/npt      4000 100 ${t} 1 3847 58382 2.0' >> in.temper
    # temper/npt writes a line per swap attempt to the screen ("SWAP 0 & 3: yes = 1, ... Bz = ..."), and
    # crashes without one (Debian's 29 Sep 2021)
    run in.temper screen
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
