#!/usr/bin/env python3
"""Makes the real-speech development set: phrases of five grammars spoken by
the system's text-to-speech programs (flite, espeak-ng, festival) and the
recordings of the public test data, at 16 kHz mono 16-bit, in conditions
like those of real captures.

    make_dev_set.py OUT_DIR [--count N] [--conditions NAME,...] [--data DATA_DIR]
                    [--voices all|base]

The sets and their grammars:

    digits     digit strings of 2 to 7 digits
    commands   short commands ("turn off the light in the kitchen")
    words      one word of a grammar of 405 single words
    prompts    a grammar of those 405 words and 160 prompts of 2 to 8 words
               (every prompt of the grammar a whole alternative); half the
               phrases are one word, half a prompt
    numbers    one number from zero to nine hundred and ninety nine, of a
               grammar of up to four such numbers

The same five grammars are spoken again by voices the model fits less well
(sets digits_hi, commands_hi, words_hi, prompts_hi, numbers_hi): the female
voices of the programs (flite's slt, festival's US slt voice, espeak-ng's
female variants) and male voices raised in pitch and formants by sox's
pitch shift (300 to 500 cents: the spectrum of a shorter vocal tract), the
female ones raised further too.

Each phrase is rendered in eight conditions:

    clean, white10, babble10, tel8k
        as the voice gives it (its own short silences, some of them
        digital zeros); white Gaussian noise at 10 dB below the phrase's
        mean power; babble of six other voices reading other sentences at
        10 dB; the 300-3400 Hz band of 8 kHz telephony, back at 16 kHz
    clean_pad, white10_pad, babble10_pad, tel8k_pad
        the same, padded as a real capture is: 0.3 to 0.6 s of silence at
        each end and a floor of white noise 50 dB below the phrase's power
        over the whole file (under the noise, or before the band)

The test data's recordings join the sets whose grammar covers them, as the
conditions "recorded" and "recorded_tel8k" (the telephone band of them):
the cards (their own grammar, set "cards"), go-forward (its grammar file,
set "goforward"), the digit string under tidigits/ (digits), numbers.raw
(numbers), something.raw (prompts).  The same recordings shifted up by 300
and by 600 cents (sox's pitch: pitch and formants together) are the
conditions "recorded_up300" and "recorded_up600".

The phrases, the padding and the noise come from fixed seeds: the same
programs give the same set.  Writes into OUT_DIR (a folder of the build
tree, never of the source tree):

    digits.gram ... numbers.gram     the grammars (JSGF)
    cards.gram, goforward.fsg        copies of the test data's grammars
    audio/SET/CONDITION/ID.wav       the recordings (44-byte WAV headers)
    SET.CONDITION.list               "ID<TAB>PATH<TAB>REFERENCE<TAB>VOICE" per line
                                     (VOICE: "PROGRAM/NAME", "+Nc" when shifted
                                     by N cents; "recorded" for the test
                                     data's recordings)
    sets.tsv                         "SET<TAB>CONDITION<TAB>GRAMMAR<TAB>LIST"

--count N makes N phrases per set (default 33: three per voice; the single
words 2N); --conditions renders only the conditions named (the phrases stay
the same); --voices base leaves out the sets of the voices the model fits
less well.  A voice whose program is missing is left out with a note; the
tool fails only when no voice at all is there.
"""

import argparse
import array
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave

DIGITS_GRAMMAR = """#JSGF V1.0;

grammar digits;

public <digits> = <digit> <digit> [<digit>] [<digit>] [<digit>] [<digit>] [<digit>];

<digit> = zero | oh | one | two | three | four | five | six | seven | eight | nine;
"""

COMMANDS_GRAMMAR = """#JSGF V1.0;

grammar commands;

public <command> = [please] <action> [the] <thing> [<place>];

<action> = open | close | start | stop | turn on | turn off | show | play | pause | call;

<thing> = door | window | light | lights | music | radio | camera | heater | timer | alarm
        | message | map;

<place> = in the kitchen | in the bedroom | in the garage | in the office | upstairs
        | downstairs | now | later;
"""

DIGIT_WORDS = ["zero", "oh", "one", "two", "three", "four", "five", "six", "seven", "eight",
               "nine"]
ACTIONS = ["open", "close", "start", "stop", "turn on", "turn off", "show", "play", "pause",
           "call"]
THINGS = ["door", "window", "light", "lights", "music", "radio", "camera", "heater", "timer",
          "alarm", "message", "map"]
PLACES = ["in the kitchen", "in the bedroom", "in the garage", "in the office", "upstairs",
          "downstairs", "now", "later"]

# The single words: what a menu, a form or a list of items asks for, short
# function words among them (the words a one-word answer is most easily
# mistaken for).
WORDS = """
add remove delete open close save cancel undo copy paste print send reply forward search find
start stop pause resume play record repeat skip next previous back home help exit quit enter
select clear reset refresh update upload download share call answer dial mute louder quieter
faster slower enable disable lock unlock connect disconnect confirm continue finish begin edit
rename move zoom scroll sort filter check test run load install scan accept decline approve
reject submit order buy sell pay book reserve schedule remind wake sleep listen read write show
hide list count measure weigh turn push pull lift drop hold release
yes no okay maybe please thanks hello goodbye sorry again done ready wait now later today
tomorrow yesterday morning evening night always never sometimes and or but not up down left
right in out on off over under above below before after first last all none more less some
any every each other same new old high low big small long short hot cold warm cool light dark
red green blue yellow orange purple black white brown pink gray
dollar dollars cent cents euro pound percent degree degrees feet foot inch inches meter meters
mile miles kilometer gram kilogram ounce liter gallon second seconds minute minutes hour hours
day days week weeks month months year years
january february march april may june july august september october november december
monday tuesday wednesday thursday friday saturday sunday
account address airport alarm apple balance bank battery bedroom bicycle birthday bottle bread
bridge building bus butter button cabinet calendar camera car card carpet castle chair channel
cheese chicken church city clock coffee computer contact corner country cup customer daughter
dinner doctor document dog door dragon email engine family farm father file finger fire fish
flower folder forest garage garden glass guitar hammer hospital hotel house island jacket
kitchen ladder lake lamp letter library machine map market message milk mirror money monkey
mother mountain music network newspaper office package paper parking password pencil people
phone picture pillow pizza planet pocket police printer radio river road rocket salad school
screen shirt shoe shop signal sister song station street sugar summer table taxi teacher
telephone television temperature ticket timer tomato tower train tree umbrella valley village
volume wallet water weather window winter
enabled disabled added important available automatic manual private general urgent normal
special standard basic premium excellent terrible beautiful wonderful correct wrong true false
empty full closed finished started
""".split()

NOUNS = """account address airport alarm apple balance bank battery bicycle birthday bottle
bread calendar camera car card chair channel cheese chicken city clock coffee computer contact
cup dinner doctor document dog door email engine file fish flower folder garage garden glass
guitar hammer hospital hotel house jacket kitchen ladder lamp letter library map market message
milk mirror money music network newspaper office package paper password pencil phone picture
pizza printer radio river road salad school screen shirt shoe shop song station street table
taxi teacher television temperature ticket timer train umbrella volume wallet water weather
window""".split()
PEOPLE = ["mother", "father", "sister", "daughter", "doctor", "teacher", "family"]
DAYS = ["today", "tomorrow", "yesterday", "monday", "tuesday", "wednesday", "thursday",
        "friday", "saturday", "sunday"]
SMALL = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
         "fifteen", "twenty", "thirty"]
UNITS = ["minutes", "hours", "days", "weeks", "dollars", "meters", "miles", "degrees"]
# Prompt templates: "{n}" a noun, "{p}" a person, "{d}" a day, "{k}" a small
# number, "{u}" a unit.
TEMPLATES = [
    "show me the {n}", "where is the {n}", "call my {p}", "open the {n}", "close the {n}",
    "add the {n} to my list", "remove the {n} from my list", "send a message to my {p}",
    "set a timer for {k} minutes", "remind me {d} about the {n}", "what is the weather {d}",
    "how much is the {n}", "i need a new {n}", "please check the {n}", "turn on the {n}",
    "turn off the {n}", "read my email", "what time is it", "play some music",
    "take me home", "book a table for {k}", "move {k} {u} forward", "wait {k} {u}",
    "find a {n} near me", "is the {n} ready", "my {p} has the {n}", "pay {k} dollars",
    "go back to the {n}", "the {n} is in the kitchen", "cancel my order",
    "repeat the last message", "save the {n} for {d}", "what is my balance",
    "call the {n} {d}", "i would like to order a {n}",
]
# The test data's recording of a prompt (prompts/recorded).
RECORDED_PROMPT = "go somewhere and do something"

UNITS_WORDS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
TEENS = ["ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
         "eighteen", "nineteen"]
TENS = ["twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]

NUMBERS_GRAMMAR = """#JSGF V1.0;

grammar numbers;

public <numbers> = <number> [<number>] [<number>] [<number>];

<number> = zero | oh | <below100> | <unit> hundred [[and] <below100>];

<below100> = <unit> | <teen> | <tens> [<unit>];

<unit> = %s;

<teen> = %s;

<tens> = %s;
""" % (" | ".join(UNITS_WORDS), " | ".join(TEENS), " | ".join(TENS))

# (program, voice): flite's built-in voices, espeak-ng's English variants,
# festival's US English voices.
VOICES = [
    ("flite", "slt"), ("espeak-ng", "en-us"), ("festival", "voice_kal_diphone"),
    ("flite", "rms"), ("espeak-ng", "en"), ("festival", "voice_cmu_us_slt_arctic_hts"),
    ("flite", "awb"), ("espeak-ng", "en-gb-scotland"), ("festival", "voice_ked_diphone"),
    ("flite", "kal16"), ("espeak-ng", "en-029"),
]

# (program, voice, shift in cents) of the sets the model fits less well:
# female voices, and voices raised in pitch and formants by sox.
HIGH_VOICES = [
    ("flite", "slt", 0), ("festival", "voice_cmu_us_slt_arctic_hts", 0),
    ("espeak-ng", "en-us+f2", 0), ("espeak-ng", "en-us+f4", 0), ("espeak-ng", "en+f3", 0),
    ("espeak-ng", "en-029+f5", 0),
    ("flite", "kal16", 400), ("flite", "rms", 300), ("festival", "voice_kal_diphone", 500),
    ("flite", "awb", 400), ("flite", "slt", 300),
    ("festival", "voice_cmu_us_slt_arctic_hts", 300),
]
# The shifts of the test data's recordings (conditions "recorded_upN").
RECORDED_SHIFTS = [300, 600]

# The sentences the babble's talkers read (none of them a phrase of a set).
BABBLE_TEXT = [
    "the old house stood at the end of a long and narrow lane",
    "she had never seen the sea before that summer",
    "his father was a quiet man who spoke little at dinner",
    "the rain fell all night and the river rose over its banks",
    "they walked together through the village as the bells began to ring",
    "it was late in the evening when the letter finally arrived",
    "her sister laughed and said that the matter was of no importance",
    "we could hear the wind in the trees behind the church",
    "the captain gave orders that the ship should sail at dawn",
    "a stranger knocked at the door and asked for a glass of water",
    "the lamp was burning low and the room was full of shadows",
    "after dinner the ladies went into the drawing room",
]
BABBLE_TALKERS = 6
BABBLE_SECONDS = 30

BASE_CONDITIONS = ["clean", "white10", "babble10", "tel8k"]
CONDITIONS = BASE_CONDITIONS + [c + "_pad" for c in BASE_CONDITIONS]
RECORDED_CONDITIONS = ["recorded", "recorded_tel8k"] + \
    ["recorded_up%d" % c for c in RECORDED_SHIFTS]
RATE = 16000
SNR_DB = 10.0
FLOOR_DB = 50.0
PAD_SECONDS = (0.3, 0.6)


def digit_phrase(rng):
    return " ".join(rng.choice(DIGIT_WORDS) for _ in range(rng.randint(2, 7)))


def command_phrase(rng):
    words = []
    if rng.random() < 0.25:
        words.append("please")
    words.append(rng.choice(ACTIONS))
    if rng.random() < 0.5:
        words.append("the")
    words.append(rng.choice(THINGS))
    if rng.random() < 0.5:
        words.append(rng.choice(PLACES))
    return " ".join(words)


def word_phrase(rng):
    return rng.choice(WORDS)


def make_prompts():
    """The grammar's 160 prompts of two words or more, from the templates in
    turn, a fixed seed filling them; the test data's recorded prompt among
    them."""
    rng = random.Random(4410)
    prompts = [RECORDED_PROMPT]
    seen = set(prompts)
    turn = 0
    while len(prompts) < 160:
        template = TEMPLATES[turn % len(TEMPLATES)]
        turn += 1
        text = template.format(n=rng.choice(NOUNS), p=rng.choice(PEOPLE), d=rng.choice(DAYS),
                               k=rng.choice(SMALL), u=rng.choice(UNITS))
        if text not in seen:
            seen.add(text)
            prompts.append(text)
    return prompts


PROMPTS = make_prompts()


def prompts_grammar():
    alternatives = PROMPTS + WORDS
    return ("#JSGF V1.0;\n\ngrammar prompts;\n\npublic <prompt> = " +
            "\n        | ".join(alternatives) + ";\n")


def words_grammar():
    return ("#JSGF V1.0;\n\ngrammar words;\n\npublic <word> = " + " | ".join(WORDS) + ";\n")


def prompt_phrase(rng):
    # Half single words, half prompts; the recorded prompt is not drawn.
    if rng.random() < 0.5:
        return rng.choice(WORDS)
    return rng.choice(PROMPTS[1:])


def below100(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice(UNITS_WORDS)
    if kind < 0.5:
        return rng.choice(TEENS)
    tens = rng.choice(TENS)
    return tens if rng.random() < 0.3 else tens + " " + rng.choice(UNITS_WORDS)


def number_phrase(rng):
    """One number below a thousand as it is said: a quarter of them single
    words (a digit, a teen or a round ten), the rest up to three or four
    words."""
    kind = rng.random()
    if kind < 0.1:
        return rng.choice(["zero", "oh"] + UNITS_WORDS)
    if kind < 0.45:
        return below100(rng)
    words = [rng.choice(UNITS_WORDS), "hundred"]
    if rng.random() < 0.8:
        if rng.random() < 0.5:
            words.append("and")
        words.append(below100(rng))
    return " ".join(words)


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   **kwargs)


def voice_name(voice):
    """"PROGRAM/NAME", with "+Nc" for a shift of N cents."""
    name = voice[0] + "/" + voice[1]
    return name + ("+%dc" % voice[2] if len(voice) > 2 and voice[2] else "")


def available(voice):
    program, name = voice[0], voice[1]
    tool = "text2wave" if program == "festival" else program
    if shutil.which(tool) is None:
        return False
    if program == "flite":
        listing = subprocess.run(["flite", "-lv"], capture_output=True, text=True).stdout
        return name in listing.split()
    return True


def speak(voice, text, raw_path, work):
    """Renders text with voice into raw_path (any WAV)."""
    program, name = voice[0], voice[1]
    if program == "flite":
        run(["flite", "-voice", name, "-t", text, "-o", raw_path])
    elif program == "espeak-ng":
        run(["espeak-ng", "-v", name, "-w", raw_path, text])
    else:
        text_path = os.path.join(work, "text.txt")
        with open(text_path, "w") as f:
            f.write(text + "\n")
        run(["text2wave", "-eval", "(" + name + ")", "-o", raw_path, text_path])


def to_16k(source, target, telephone=False, cents=0):
    """16 kHz mono 16-bit; through an 8 kHz telephone band (300-3400 Hz) on
    request; raised by cents (pitch and formants) when not 0.  No dither,
    so the result is the same every time."""
    if cents:
        run(["sox", "-D", source, "-r", str(RATE), "-c", "1", "-b", "16", target,
             "pitch", str(cents)])
        return
    if telephone:
        narrow = target + ".8k.wav"
        run(["sox", "-D", source, "-r", "8000", "-c", "1", "-b", "16", narrow,
             "sinc", "300-3400"])
        run(["sox", "-D", narrow, "-r", str(RATE), "-c", "1", "-b", "16", target])
        os.remove(narrow)
    else:
        run(["sox", "-D", source, "-r", str(RATE), "-c", "1", "-b", "16", target])


def read_samples(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(path + ": not 16 kHz mono 16-bit")
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder == "big":
            samples.byteswap()
        return samples


def read_raw(path):
    """Raw little-endian 16-bit samples."""
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def write_samples(path, samples):
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    with wave.open(path, "wb") as w:  # a 44-byte header
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def clip(x):
    return max(-32768, min(32767, int(round(x))))


def mean_power(samples):
    return sum(float(s) * s for s in samples) / max(1, len(samples))


def add_noise(samples, snr_db, rng, power=None):
    """White Gaussian noise at snr_db below power (default: the samples' own
    mean power)."""
    if power is None:
        power = mean_power(samples)
    sigma = math.sqrt(power / (10.0 ** (snr_db / 10.0)))
    return [clip(s + rng.gauss(0.0, sigma)) for s in samples]


def add_babble(samples, babble, snr_db, rng, power=None):
    """A stretch of the babble track, from a random place (wrapping round),
    scaled to snr_db below power (default: the samples' own mean power)."""
    if power is None:
        power = mean_power(samples)
    start = rng.randrange(len(babble))
    stretch = [babble[(start + n) % len(babble)] for n in range(len(samples))]
    scale = math.sqrt(power / (10.0 ** (snr_db / 10.0)) / max(1e-9, mean_power(stretch)))
    return [clip(s + scale * b) for s, b in zip(samples, stretch)]


def pad(samples, rng):
    """0.3 to 0.6 s of digital silence at each end (each end drawn); the
    floor of noise that real captures have is added over the whole file
    afterwards."""
    before = int(rng.uniform(*PAD_SECONDS) * RATE)
    after = int(rng.uniform(*PAD_SECONDS) * RATE)
    return [0] * before + list(samples) + [0] * after


def make_babble(voices, work):
    """BABBLE_SECONDS of six voices reading BABBLE_TEXT at once, each voice
    its own sentences in its own order, each at the same mean power; no
    voice twice while there are others."""
    rng = random.Random(4409)
    length = BABBLE_SECONDS * RATE
    track = [0.0] * length
    for talker in range(BABBLE_TALKERS):
        voice = voices[(2 * talker + 1) % len(voices)]
        order = list(BABBLE_TEXT)
        rng.shuffle(order)
        speech = []
        for n, text in enumerate(order):
            raw = os.path.join(work, "babble.wav")
            speak(voice, text, raw, work)
            plain = os.path.join(work, "babble16.wav")
            to_16k(raw, plain)
            speech.extend(read_samples(plain))
            if len(speech) >= length:
                break
        while len(speech) < length:  # a short voice reads its sentences again
            speech.extend(speech[:length - len(speech)])
        scale = 3000.0 / math.sqrt(max(1e-9, mean_power(speech[:length])))
        offset = rng.randrange(length)
        for i in range(length):
            track[i] += scale * speech[(offset + i) % length]
    return track


def render_conditions(out, name, uid, clean, rng, babble, lists, text, conditions, voice=""):
    """The conditions of one phrase's clean samples.  Every condition draws
    from rng as if all were rendered, so that each is the same whichever
    are."""
    power = mean_power(clean)
    padded = pad(clean, rng)
    floor = add_noise(padded, FLOOR_DB, rng, power)
    def babble_of(samples):
        if babble:
            return add_babble(samples, babble, SNR_DB, rng, power)
        rng.randrange(BABBLE_SECONDS * RATE)  # the draw add_babble makes
        return None

    versions = {
        "clean": list(clean),
        "white10": add_noise(clean, SNR_DB, rng, power),
        "babble10": babble_of(clean),
        "clean_pad": floor,
        "white10_pad": add_noise(padded, SNR_DB, rng, power),
        "babble10_pad": babble_of(floor),
    }
    paths = {c: os.path.join(out, "audio", name, c, uid + ".wav") for c in CONDITIONS}
    for condition, samples in versions.items():
        if condition in conditions or condition in ("clean", "clean_pad"):
            write_samples(paths[condition], samples)
    for condition, source in (("tel8k", "clean"), ("tel8k_pad", "clean_pad")):
        if condition not in conditions:
            continue
        to_16k(paths[source], paths[condition], telephone=True)
        # Written once more through Python: a plain 44-byte header.
        write_samples(paths[condition], read_samples(paths[condition]))
    for condition in conditions:
        lists[(name, condition)].append((uid, paths[condition], text, voice))


def make_tts_set(out, name, phrase, count, seed, voices, babble, lists, work, conditions,
                 prefix=None):
    rng = random.Random(seed)
    noise_rng = random.Random(seed + 1)
    for condition in CONDITIONS:
        os.makedirs(os.path.join(out, "audio", name, condition), exist_ok=True)
    for condition in conditions:
        lists[(name, condition)] = []
    for i in range(count):
        text = phrase(rng)
        voice = voices[i % len(voices)]
        uid = "%s%03d" % (prefix or name[0], i)
        raw = os.path.join(work, "raw.wav")
        speak(voice, text, raw, work)
        plain = os.path.join(work, "plain.wav")
        to_16k(raw, plain, cents=voice[2] if len(voice) > 2 else 0)
        render_conditions(out, name, uid, read_samples(plain), noise_rng, babble, lists, text,
                          conditions, voice_name(voice))


def add_recording(out, lists, name, uid, samples, reference):
    """One recording of the test data in the conditions "recorded",
    "recorded_tel8k" and shifted up ("recorded_upN")."""
    paths = {}
    for condition in RECORDED_CONDITIONS:
        folder = os.path.join(out, "audio", name, condition)
        os.makedirs(folder, exist_ok=True)
        paths[condition] = os.path.join(folder, uid + ".wav")
        lists.setdefault((name, condition), [])
    write_samples(paths["recorded"], samples)
    to_16k(paths["recorded"], paths["recorded_tel8k"], telephone=True)
    for cents in RECORDED_SHIFTS:
        to_16k(paths["recorded"], paths["recorded_up%d" % cents], cents=cents)
    for condition in RECORDED_CONDITIONS[1:]:
        write_samples(paths[condition], read_samples(paths[condition]))
    for condition in RECORDED_CONDITIONS:
        shift = condition[len("recorded_up"):] if condition.startswith("recorded_up") else ""
        lists[(name, condition)].append(
            (uid, paths[condition], reference, "recorded" + ("+%sc" % shift if shift else "")))


# The test data's raw recordings (16 kHz) beside the cards: (set, id, file,
# reference).  The digit string's reference is its name ("z" zero); the
# other two have no transcription in the data, and these are what both
# recognisers' phone strings of them read ("TH ER IY TH R IY F AO ER S AH K
# S N AY M IY T UW", "D OW S AH M OY R EH N D UW S AH M T AY N").
RAW_RECORDINGS = [
    ("goforward", "goforward", "goforward.raw", "go forward ten meters"),
    ("digits", "dhd2934z", "tidigits/dhd.2934z.raw", "two nine three four zero"),
    ("numbers", "numbers", "numbers.raw", "thirty three four six ninety two"),
    ("prompts", "something", "something.raw", RECORDED_PROMPT),
]


def recorded_sets(out, data, lists):
    """The test data's recordings: the cards, go-forward and the raw ones."""
    with open(os.path.join(data, "cards", "cards.transcription")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            uid = words[-1].strip("()")
            reference = " ".join(w for w in words[:-1] if w not in ("<s>", "</s>"))
            add_recording(out, lists, "cards", uid,
                          read_samples(os.path.join(data, "cards", uid + ".wav")), reference)
    for name, uid, path, reference in RAW_RECORDINGS:
        add_recording(out, lists, name, uid, read_raw(os.path.join(data, path)), reference)
    shutil.copy(os.path.join(data, "cards", "cards.gram"), os.path.join(out, "cards.gram"))
    shutil.copy(os.path.join(data, "goforward.fsg"), os.path.join(out, "goforward.fsg"))


GRAMMARS = {"digits": "digits.gram", "commands": "commands.gram", "words": "words.gram",
            "prompts": "prompts.gram", "numbers": "numbers.gram", "cards": "cards.gram",
            "goforward": "goforward.fsg"}
for _name in ("digits", "commands", "words", "prompts", "numbers"):
    GRAMMARS[_name + "_hi"] = GRAMMARS[_name]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=33,
                        help="phrases per synthetic set (default 33: three per voice)")
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="the conditions to render (default all)")
    parser.add_argument("--data", default="/usr/share/pocketsphinx/test/data")
    parser.add_argument("--voices", choices=["all", "base"], default="all",
                        help="base: without the sets of the voices the model fits less well")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count takes a positive number")
    conditions = [c for c in CONDITIONS if c in args.conditions.split(",")]
    unknown = set(args.conditions.split(",")) - set(CONDITIONS)
    if unknown or not conditions:
        parser.error("--conditions takes names of " + ", ".join(CONDITIONS))
    if shutil.which("sox") is None:
        sys.exit("make_dev_set.py: sox is missing")
    voices = [v for v in VOICES if available(v)]
    high_voices = [v for v in HIGH_VOICES if available(v)] if args.voices == "all" else []
    for v in VOICES + HIGH_VOICES:
        if not available(v):
            print("make_dev_set.py: voice %s of %s is missing; left out" % (v[1], v[0]),
                  file=sys.stderr)
    if not voices:
        sys.exit("make_dev_set.py: no text-to-speech program is installed")
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    texts = {"digits": DIGITS_GRAMMAR, "commands": COMMANDS_GRAMMAR, "words": words_grammar(),
             "prompts": prompts_grammar(), "numbers": NUMBERS_GRAMMAR}
    for name, text in texts.items():
        with open(os.path.join(out, GRAMMARS[name]), "w") as f:
            f.write(text)
    lists = {}
    sets = [("digits", digit_phrase, args.count, 4401),
            ("commands", command_phrase, args.count, 4402),
            ("words", word_phrase, 2 * args.count, 4403),
            ("prompts", prompt_phrase, args.count, 4404),
            ("numbers", number_phrase, args.count, 4405)]
    high_sets = [(name + "_hi", phrase, count, seed + 10)
                 for name, phrase, count, seed in sets] if high_voices else []
    with tempfile.TemporaryDirectory() as work:
        babble = None
        if any(c.startswith("babble") for c in conditions):
            babble = make_babble(voices, work)
        for name, phrase, count, seed in sets:
            make_tts_set(out, name, phrase, count, seed, voices, babble, lists, work, conditions)
        for name, phrase, count, seed in high_sets:
            make_tts_set(out, name, phrase, count, seed, high_voices, babble, lists, work,
                         conditions, prefix=name[0] + "h")
    recorded_sets(out, args.data, lists)
    with open(os.path.join(out, "sets.tsv"), "w") as table:
        for (name, condition), rows in lists.items():
            list_name = "%s.%s.list" % (name, condition)
            with open(os.path.join(out, list_name), "w") as f:
                for uid, path, reference, voice in rows:
                    f.write("%s\t%s\t%s\t%s\n" % (uid, path, reference, voice))
            table.write("%s\t%s\t%s\t%s\n" % (name, condition, GRAMMARS[name], list_name))
    total = sum(len(rows) for rows in lists.values())
    print("make_dev_set.py: %d recordings in %d sets and conditions, %d voices, in %s" %
          (total, len(lists), len(voices) + len(high_voices), out))


if __name__ == "__main__":
    main()
