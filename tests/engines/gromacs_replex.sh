#!/usr/bin/env bash
# A tiny GROMACS replica-exchange run: 176 SPC/E waters (OPLS-AA, reaction field), 4 replicas at
# 300..330 K, 5 ps with an exchange attempt every 50 steps (exchange seed 1), energies every 10 steps.
# Usage: gromacs_replex.sh DIR (writes r0..r3/md.log and r0..r3/energy.xvg with Potential,
# Temperature and Pressure there). Exits 77 when gmx, gmx_mpi or mpirun is missing.
set -euo pipefail
dir=$1
for tool in gmx gmx_mpi mpirun; do
  command -v $tool > /dev/null || { echo "$tool not installed"; exit 77; }
done
if [ "$(id -u)" = 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
mkdir -p "$dir" && cd "$dir"
gmx -quiet solvate -cs spc216.gro -box 1.8 1.8 1.8 -o conf.gro > solvate.out 2>&1 || { cat solvate.out; exit 1; }
molecules=$(( ($(wc -l < conf.gro) - 3) / 3 ))
printf '#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spce.itp"\n[ system ]\nwater\n[ molecules ]\nSOL %d\n' \
  "$molecules" > topol.top
for i in 0 1 2 3; do
  mkdir -p r$i
  cat > r$i/md.mdp <<MDP
integrator      = md
dt              = 0.002
nsteps          = 2500
nstcalcenergy   = 10
nstenergy       = 10
nstlog          = 500
cutoff-scheme   = Verlet
coulombtype     = reaction-field
epsilon-rf      = 0
rcoulomb        = 0.8
rvdw            = 0.8
tcoupl          = v-rescale
tc-grps         = System
tau-t           = 0.1
ref-t           = $((300 + 10 * i))
gen-vel         = yes
gen-temp        = $((300 + 10 * i))
gen-seed        = $((17 + i))
ld-seed         = $((29 + i))
constraints     = h-bonds
MDP
  (cd r$i && gmx -quiet grompp -f md.mdp -c ../conf.gro -p ../topol.top -o topol.tpr > grompp.out 2>&1) \
    || { cat r$i/grompp.out; exit 1; }
done
mpirun --oversubscribe -np 4 gmx_mpi -quiet mdrun -multidir r0 r1 r2 r3 -replex 50 -reseed 1 -ntomp 1 > mdrun.out 2>&1 \
  || { cat mdrun.out; exit 1; }
for i in 0 1 2 3; do
  (cd r$i && printf 'Potential\nTemperature\nPressure\n\n' | gmx -quiet energy -f ener.edr -o energy.xvg > energy.out 2>&1) \
    || { cat r$i/energy.out; exit 1; }
done
