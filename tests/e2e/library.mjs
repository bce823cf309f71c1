// Soundminer library fixtures for the browser tests: a database in Soundminer's layout (written
// with the sqlite3 shell) with duplicate groups, a real small WAV file on disk for every record
// but a few whose files are missing, plus a large generated database (no files) for runs that
// must last long enough to be cancelled. Everything lives under the folders the test gives.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const textColumns = [
  'AudioFileType', 'AuditionLevel', 'BWDate', 'BWDescription', 'BWOriginator', 'BWOriginatorRef', 'BWTime',
  'BWTimeStamp', 'Brightness', 'CatID', 'Category', 'CategoryFull', 'Category_en', 'ChannelLayout',
  'CreationDate', 'Description_en', 'Designer', 'DesignerInitials', 'EntryDate', 'Era', 'FXName', 'GPSAlt',
  'GPSLat', 'GPSLon', 'Index', 'Keywords', 'LibrarianOnly', 'Library', 'Location', 'LongID', 'Manufacturer',
  'MicPerspective', 'Microphone', 'ModificationDate', 'Notes', 'OpenTier', 'Popularity', 'Rating', 'RecMedium',
  'RecType', 'ReleaseDate', 'ScannedDate', 'Scene', 'ShortID', 'Show', 'ShowCategory', 'ShowDescription',
  'ShowFXName', 'ShowFilename', 'ShowLongID', 'ShowNotes', 'ShowSubCategory', 'SoundDesignerOnly', 'Source',
  'SubCategory', 'SubCategory_en', 'Take', 'Tape', 'TouchedDate', 'Track', 'TrackTitle', 'URL', 'Ultrasonics',
  'UserCategory', 'UserComments', 'VendorCategory', 'Volume', 'ixmlCurrentSpeed', 'ixmlFileUID',
  'ixmlMasterSpeed', 'ixmlNote', 'ixmlOriginalFilename', 'ixmlParentFilename', 'ixmlParentUID', 'ixmlProject',
  'ixmlSpeedNote', 'ixmlTimeCodeFlag', 'ixmlTimeCodeRate', 'ixmlTrackLayout',
];

export const schema = `
CREATE TABLE justinmetadata (
  recid INTEGER PRIMARY KEY AUTOINCREMENT,
  "Filename" TEXT, "Pathname" TEXT, "FilePath" TEXT, "Description" TEXT, "Duration" TEXT,
  "Channels" INTEGER, "SampleRate" INTEGER, "BitDepth" INTEGER, "TotalFrames" INTEGER,
  ${textColumns.map((name) => `"${name}" TEXT`).join(', ')},
  _Dirty INTEGER DEFAULT 0, _FilePathHash TEXT
);
CREATE TABLE justinlinks (recid INTEGER PRIMARY KEY AUTOINCREMENT, playlistRecID INTEGER, metadataRecID INTEGER, SortOrder INTEGER);
CREATE TABLE justinrdb_Pathname (recid INTEGER PRIMARY KEY AUTOINCREMENT, Pathname TEXT UNIQUE);
`;

const categories = ['Ambience', 'Doors', 'Explosions', 'Footsteps', 'Impacts', 'Vehicles', 'Weather', 'Whooshes'];
const words = ['Heavy', 'Light', 'Distant', 'Close', 'Metal', 'Wood', 'Glass', 'Slow', 'Fast', 'Deep', 'Bright'];

// A small deterministic generator, so every run builds the same library.
function randomFrom(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

const sqlText = (value) => (value === null || value === undefined ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`);

// "m:ss.sss", as Soundminer writes durations.
export function durationText(seconds) {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - minutes * 60).toFixed(3).padStart(6, '0')}`;
}

// 16-bit PCM WAV: a sine burst of `seconds` at `rate`, the same on every channel.
export function wavBytes({ seconds = 0.25, rate = 48000, channels = 2, frequency = 440 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let frame = 0; frame < frames; frame++) {
    const sample = Math.round(Math.sin((2 * Math.PI * frequency * frame) / rate) * 12000);
    for (let channel = 0; channel < channels; channel++) data.writeInt16LE(sample, (frame * channels + channel) * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

function runSql(dbPath, sql) {
  execFileSync('sqlite3', ['-bail', dbPath], { input: sql, stdio: ['pipe', 'ignore', 'pipe'] });
}

function insertRow(row) {
  const folder = row.folder.endsWith('/') ? row.folder : `${row.folder}/`;
  const values = [
    sqlText(row.filename), sqlText(folder), sqlText(folder + row.filename), sqlText(row.description),
    sqlText(row.duration), row.channels, row.rate, row.bits ?? 24, Math.round(row.seconds * row.rate),
    sqlText(row.category), sqlText(row.library ?? 'Velmara Test Library'), sqlText('WAV'),
  ];
  return `INSERT INTO justinmetadata (Filename, Pathname, FilePath, Description, Duration, Channels, SampleRate, BitDepth, TotalFrames, Category, Library, AudioFileType) VALUES (${values.join(', ')});`;
}

// Writes `<folder>/<name>.sqlite` with one record per row ({folder, filename, seconds, duration,
// channels, rate, bits?, category, description}) for files the caller has written. Returns the
// database path and URL.
export function writeRecords(folder, name, rows) {
  mkdirSync(folder, { recursive: true });
  const dbPath = join(folder, `${name}.sqlite`);
  rmSync(dbPath, { force: true });
  runSql(dbPath, [schema, 'BEGIN;', ...rows.map(insertRow), 'COMMIT;'].join('\n'));
  return { dbPath, url: `sqlite://${dbPath}`, name };
}

// Writes `<folder>/<name>.sqlite` and its audio under `audioFolder` (default `<folder>/audio`).
// Returns what the tests need to know: the database path and URL, the record count, the
// duplicate groups (lists of full paths; the members share Filename, Channels and Duration and
// their files share bytes), the longer tone files (`wavPaths`), and the recorded paths whose
// files do not exist (`missingPaths`). Every other record's file is a 20 ms tone.
export function writeLibrary(
  folder,
  { name = 'Library', records = 300, groups = 24, wavFiles = 8, missing = 5, seed = 7, audioFolder = join(folder, 'audio') } = {},
) {
  mkdirSync(folder, { recursive: true });
  const dbPath = join(folder, `${name}.sqlite`);
  const audio = audioFolder;
  rmSync(dbPath, { force: true });
  const random = randomFrom(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const rows = [];
  const duplicateGroups = [];
  const wavPaths = [];
  const missingPaths = [];

  // Real files: each written once in two folders, so the pair is a duplicate group on disk too.
  for (let i = 0; i < wavFiles; i++) {
    const seconds = 0.2 + i * 0.05;
    const channels = i % 3 === 0 ? 1 : 2;
    const filename = `Tone ${String(i + 1).padStart(2, '0')} ${pick(words)}.wav`;
    const bytes = wavBytes({ seconds, channels, frequency: 220 + i * 110 });
    const group = [];
    for (const sub of ['Field Recordings', 'LIBRARY/Masters']) {
      const dir = join(audio, sub);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, filename), bytes);
      wavPaths.push(join(dir, filename));
      group.push(join(dir, filename));
      rows.push({ folder: dir, filename, seconds, duration: durationText(seconds), channels, rate: 48000, bits: 16, category: 'Tones', description: sub === 'Field Recordings' ? '' : `Test tone ${i + 1}` });
    }
    duplicateGroups.push(group);
  }

  // Metadata duplicates whose files are not on disk: two or three copies each.
  for (let g = 0; g < groups; g++) {
    const category = pick(categories);
    const filename = `${pick(words)} ${category} ${String(g).padStart(3, '0')}.wav`;
    const seconds = 1 + Math.round(random() * 40000) / 1000;
    const channels = random() < 0.3 ? 1 : 2;
    const copies = 2 + (g % 2);
    const group = [];
    for (let c = 0; c < copies; c++) {
      const dir = join(audio, c === 0 ? 'LIBRARY' : `Backup ${c}`, category);
      group.push(join(dir, filename));
      rows.push({ folder: dir, filename, seconds, duration: durationText(seconds), channels, rate: 48000, category, description: c === 0 ? `${category} ${pick(words).toLowerCase()} take` : '' });
    }
    duplicateGroups.push(group);
  }

  // Records pointing at files that were never written (or were removed).
  for (let m = 0; m < missing; m++) {
    const seconds = 2 + m;
    const dir = join(audio, 'Gone');
    const filename = `Missing ${m + 1}.wav`;
    missingPaths.push(join(dir, filename));
    rows.push({ folder: dir, filename, seconds, duration: durationText(seconds), channels: 2, rate: 48000, category: 'Gone', description: 'File removed from disk' });
  }

  // Single records up to the wanted size.
  for (let i = rows.length; i < records; i++) {
    const category = pick(categories);
    const seconds = 0.5 + Math.round(random() * 120000) / 1000;
    rows.push({
      folder: join(audio, 'LIBRARY', category, `Set ${String(i % 7).padStart(2, '0')}`),
      filename: `${pick(words)} ${pick(words)} ${category} ${String(i).padStart(5, '0')}.wav`,
      seconds,
      duration: durationText(seconds),
      channels: random() < 0.25 ? 1 : 2,
      rate: random() < 0.2 ? 96000 : 48000,
      category,
      description: `${pick(words)} ${category.toLowerCase()}, take ${1 + Math.floor(random() * 9)}`,
    });
  }

  // Every other record gets a short file of its own channel count and rate (copies share bytes).
  const written = new Set(wavPaths);
  const pitch = (name) => [...name].reduce((sum, c) => (sum * 31 + c.charCodeAt(0)) % 4000, 0);
  for (const row of rows) {
    const path = join(row.folder, row.filename);
    if (written.has(path) || row.category === 'Gone') continue;
    mkdirSync(row.folder, { recursive: true });
    writeFileSync(path, wavBytes({ seconds: 0.02, rate: row.rate, channels: row.channels, frequency: 200 + pitch(row.filename) }));
    written.add(path);
  }

  const sql = [schema, 'BEGIN;', ...rows.map(insertRow), 'COMMIT;'].join('\n');
  runSql(dbPath, sql);
  return { dbPath, url: `sqlite://${dbPath}`, name, records: rows.length, duplicateGroups, wavPaths, missingPaths, audio };
}

// A large database generated inside SQLite (fast to write): `records` rows where every
// `copyEvery`-th row repeats an earlier name, for searches that take long enough to cancel.
export function writeLargeLibrary(folder, { name = 'Large', records = 400000, copyEvery = 4 } = {}) {
  mkdirSync(folder, { recursive: true });
  const dbPath = join(folder, `${name}.sqlite`);
  rmSync(dbPath, { force: true });
  const sql = `${schema}
PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${records})
INSERT INTO justinmetadata (Filename, Pathname, FilePath, Description, Duration, Channels, SampleRate, BitDepth, Category, Library)
SELECT f, p, p || f, 'Generated ' || (i % 97), '0:' || printf('%06.3f', 1 + (CASE WHEN i % ${copyEvery} = 0 THEN i / ${copyEvery} ELSE i END) % 50),
       2, 48000, 24, 'Generated', 'Large'
FROM (SELECT i,
             'Gen ' || printf('%07d', CASE WHEN i % ${copyEvery} = 0 THEN i / ${copyEvery} ELSE i END) || '.wav' AS f,
             '${folder.replaceAll("'", "''")}/large/Set ' || (i % 100) || '/' AS p
      FROM n);
COMMIT;
`;
  runSql(dbPath, sql);
  return { dbPath, url: `sqlite://${dbPath}`, name, records };
}
