// Prints 1,000 draws of Xoshiro256StarStar::seed_from_u64 for each seed given
// on the command line: a line "seed N", then one draw a line in hexadecimal.
use rand_core::{RngCore, SeedableRng};
use rand_xoshiro::Xoshiro256StarStar;

fn main() {
    for argument in std::env::args().skip(1) {
        let seed: u64 = argument.parse().expect("a seed is an unsigned 64-bit number");
        let mut rng = Xoshiro256StarStar::seed_from_u64(seed);
        println!("seed {}", seed);
        for _ in 0..1000 {
            println!("{:016x}", rng.next_u64());
        }
    }
}
