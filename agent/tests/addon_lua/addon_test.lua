-- Runs the built-in addon against the stand-in game, one case at a time.
--   lua5.1 addon_test.lua <addon folder> [name filter]
-- Exits non-zero when a case fails.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
local game = dofile(here .. "/game.lua")
local addon_dir = assert(arg[1], "usage: addon_test.lua <addon folder> [filter]")
local filter = arg[2]

-- Checks -------------------------------------------------------------------

local function dump(value, indent)
  indent = indent or ""
  if type(value) == "string" then
    return string.format("%q", value)
  end
  if type(value) ~= "table" then
    return tostring(value)
  end
  local keys = {}
  for k in pairs(value) do
    keys[#keys + 1] = k
  end
  table.sort(keys, function(a, b)
    if type(a) == type(b) and (type(a) == "number" or type(a) == "string") then
      return a < b
    end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = indent .. "  [" .. dump(k) .. "] = " .. dump(value[k], indent .. "  ")
  end
  if #parts == 0 then
    return "{}"
  end
  return "{\n" .. table.concat(parts, ",\n") .. "\n" .. indent .. "}"
end

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b
  end
  for k, v in pairs(a) do
    if not same(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

local function eq(got, want, what)
  if not same(got, want) then
    error((what or "value") .. ": got " .. dump(got) .. ", want " .. dump(want), 2)
  end
end

local function yes(condition, what)
  if not condition then
    error(what or "expected true", 2)
  end
end

-- The saved-variables file holds only texts, numbers, booleans and tables
-- of them, and nothing secret.
local function plain_record(value, where)
  local kind = type(value)
  if kind == "table" and getmetatable(value) ~= nil then
    error(where .. " holds a secret or a special table")
  end
  if kind == "table" then
    for k, v in pairs(value) do
      plain_record(k, where .. " key")
      plain_record(v, where .. "." .. tostring(k))
    end
  elseif kind ~= "string" and kind ~= "number" and kind ~= "boolean" then
    error(where .. " holds a " .. kind)
  end
end

local function calls_to_logging(w)
  return #w.logging_log
end

local function chat(w)
  return w.chat
end

-- A world already logged in and past its first reads (10 s after login).
local function played(configure)
  local w = game.world(addon_dir)
  if configure then
    configure(w)
  end
  w:log_in()
  w:advance(10)
  return w
end

local HOUR = 3600

-- Cases: the logging half --------------------------------------------------

local cases = {}
local function case(name, run)
  cases[#cases + 1] = { name = name, run = run }
end

case("a raid entered out of combat turns logging and Advanced Combat Logging on after 3 s", function()
  local w = played()
  eq(calls_to_logging(w), 0, "calls in the open world")
  w:enter("raid")
  w:advance(2.9)
  eq(calls_to_logging(w), 0, "calls before the settle time")
  w:advance(0.1)
  eq(w.logging, true, "logging")
  eq(w.cvars.advancedCombatLogging, "1", "advanced combat logging")
  eq(chat(w), { "Morvish: combat logging on (with Advanced Combat Logging)." }, "chat")
  eq(calls_to_logging(w), 2, "a check spends two calls")
end)

case("with Advanced Combat Logging already on, only logging is reported", function()
  local w = played(function(w) w.cvars.advancedCombatLogging = "1" end)
  w:enter("party")
  w:advance(3)
  eq(w.logging, true, "logging")
  eq(chat(w), { "Morvish: combat logging on." }, "chat")
end)

case("a setting the game won't change is not reported as switched", function()
  local w = played(function(w) w.cvar_refused = true end)
  w:enter("party")
  w:advance(3)
  eq(w.logging, true, "logging")
  eq(chat(w), { "Morvish: combat logging on." }, "chat")
end)

case("with logging already on nothing is printed and nothing is set", function()
  local w = played(function(w)
    w.logging = true
    w.cvars.advancedCombatLogging = "1"
  end)
  w:enter("raid")
  w:advance(60)
  eq(chat(w), {}, "chat")
  eq(#w.logging_log, 1, "calls")
  eq(w.logging_log[1].query, true, "only the question")
end)

case("entering a dungeon in combat waits for the end of combat, then 3 s", function()
  local w = played()
  w:start_combat()
  w:enter("party")
  w:advance(60)
  eq(calls_to_logging(w), 0, "calls in combat")
  eq(w.logging, false, "logging in combat")
  eq(w.cvars.advancedCombatLogging, "0", "nothing set in combat")
  yes(w:listening("PLAYER_REGEN_ENABLED"), "listens for the end of combat")
  w:end_combat()
  w:advance(2.9)
  eq(calls_to_logging(w), 0, "calls before the settle time")
  w:advance(0.1)
  eq(w.logging, true, "logging after combat")
  w:advance(60)
  eq(calls_to_logging(w), 2, "one check")
  yes(not w:listening("PLAYER_REGEN_ENABLED"), "stops listening for the end of combat")
end)

case("three loading events within 3 s make one check, 3 s after the first", function()
  local w = played()
  w.instance = "party"
  w:fire("PLAYER_ENTERING_WORLD", false, false)
  w:advance(1)
  w:fire("ZONE_CHANGED_NEW_AREA")
  w:advance(1)
  w:fire("CHALLENGE_MODE_START", 503)
  w:advance(30)
  eq(calls_to_logging(w), 2, "calls")
  eq(w.logging_log[1].at, 13, "the check's time (10 s of play, then 3 s)")
end)

case("outside a dungeon or raid logging is never turned on", function()
  for _, instance in ipairs({ "none", "pvp", "arena", "scenario" }) do
    local w = played()
    w:enter(instance)
    w:fire("ZONE_CHANGED_NEW_AREA")
    w:advance(HOUR)
    eq(calls_to_logging(w), 0, "calls in " .. instance)
    eq(w.logging, false, "logging in " .. instance)
    eq(w.cvars.advancedCombatLogging, "0", "the setting in " .. instance)
  end
end)

case("logging is never turned off, leaving the instance or otherwise", function()
  local w = played()
  w:enter("raid")
  w:advance(5)
  w:enter("none")
  w:fire("ZONE_CHANGED_NEW_AREA")
  w:advance(HOUR)
  eq(w.logging, true, "logging")
  for _, call in ipairs(w.logging_log) do
    yes(call.query or call.arg == true, "a call other than asking or turning on")
  end
end)

case("a refused call is retried at most 3 times, 10 s apart", function()
  local w = played(function(w) w.refuse_logging = true end)
  w:enter("raid")
  w:advance(HOUR)
  local at = {}
  for _, call in ipairs(w.logging_log) do
    at[#at + 1] = call.at - 10
  end
  eq(at, { 3, 13, 23, 33 }, "refused calls after entering")
  eq(chat(w), {}, "chat")
  -- A new event starts the count afresh.
  w.refuse_logging = false
  w:fire("ZONE_CHANGED_NEW_AREA")
  w:advance(3)
  eq(w.logging, true, "logging once the game accepts")
end)

case("the game's limit, spent by someone else, delays logging by a retry", function()
  local w = played()
  w:enter("raid")
  w:advance(1)
  w:spend_logging_calls(5) -- /combatlog and another addon, 2 s before the check
  w:advance(2)
  eq(w.logging, false, "logging while the limit is spent")
  w:advance(9.9)
  eq(w.logging, false, "logging before the retry")
  w:advance(0.1)
  eq(w.logging, true, "logging at the retry")
  eq(chat(w), { "Morvish: combat logging on." }, "chat: the setting was switched in the refused check")
  eq(w.cvars.advancedCombatLogging, "1", "advanced combat logging")
end)

case("a refused switch after an accepted question is retried", function()
  local w = played()
  w:enter("raid")
  w:advance(2)
  w:spend_logging_calls(4)
  w:advance(1)
  eq(#w.logging_log, 2, "the question and the refused switch")
  eq(w.logging_log[2].answer, nil, "refused")
  w:advance(10)
  eq(w.logging, true, "logging at the retry")
  eq(chat(w), { "Morvish: combat logging on." }, "the setting was switched before, not in this check")
end)

case("a keystone's countdown checks again", function()
  local w = played()
  w:enter("party")
  w:advance(5)
  w.logging = false -- turned off by hand with /combatlog
  w:fire("CHALLENGE_MODE_START", 503)
  w:advance(3)
  eq(w.logging, true, "logging")
end)

-- Cases: the character half ------------------------------------------------

case("a first login makes a record of version 1 with the character's sections", function()
  local w = game.world(addon_dir)
  w:log_in()
  eq(w:record(), { version = 1, addon = "1.2.1", characters = {}, warband = {} }, "the record before any read")
  w:advance(10)
  local me = w:me()
  yes(me, "the character's entry")
  eq({ me.name, me.realm, me.region, me.class, me.classID, me.level, me.build },
     { "Aria", "Kestrel", 3, "MAGE", 8, 80, "12.0.1" }, "who")
  eq(me.seen, w:time(), "seen at the last write")
  for _, section in ipairs({ "bags", "keystone", "equipped", "vault", "currencies", "runs" }) do
    yes(me[section], section)
    yes(type(me[section].at) == "number", section .. " at")
  end
  eq(me.bank, nil, "bank")
  eq(w:record().warband, {}, "warband")
  eq(w.calls.RequestMapInfo, 1, "map data asked for")

  eq(me.bags.slots, 86, "slots of the backpack, bag 1 and the reagent bag")
  eq(#me.bags.items, 3, "items")
  eq(me.bags.items[1], { bag = 0, slot = 1, id = 180653, link = "|Hitem:180653|h[Mythic Keystone]|h", count = 1,
                         quality = 4, bound = false }, "an item without an item level")
  eq(me.keystone, { mapID = 503, level = 12, at = me.keystone.at }, "keystone")
  eq(me.equipped.items[1], { slot = 1, id = 212000, link = "|Hitem:212000|h[Helm]|h", quality = 4,
                             upgrade = { track = "Hero", trackID = 973, rank = 4, ranks = 6 } }, "head")
  eq(me.equipped.items[2].upgrade, nil, "no upgrade without a track")
  eq(me.vault.activities[1].example, "|Hitem:1|h[A]|h", "example")
  eq(me.vault.activities[1].exampleUpgrade, "|Hitem:2|h[B]|h", "example upgrade")
  eq(me.vault.activities[2].example, nil, "an empty link is left out")
  eq(me.vault.activities[1].rewards, { { type = 1, id = 0, quantity = 1, itemDBID = "0x01" } }, "rewards")
  eq(me.vault.available, false, "available")
  eq(me.currencies.scannedTo, 5000, "scanned to")
  eq(me.currencies.list, {
    { id = 2815, quantity = 1500, totalEarned = 9000, maxQuantity = 0, earnedThisWeek = 0, maxWeekly = 0 },
    { id = 3008, quantity = 0, totalEarned = 40, maxQuantity = 0, earnedThisWeek = 40, maxWeekly = 0 },
  }, "currencies held or earned and discovered")
  eq(w.calls.GetCurrencyInfo, 5000, "every currency ID asked")
  eq(me.runs.list, {
    { mapID = 503, level = 12, completed = true, score = 310, duration = 1790,
      date = { year = 26, month = 0, day = 1, hour = 20, minute = 5 } },
    { mapID = 505, level = 11, completed = false, score = 0, duration = 2400 },
  }, "runs")
end)

case("item levels come from the item's location, and their absence is no failure", function()
  local w = played(function(w)
    w.item_levels["0:2"] = 610
    w.item_levels["5:1"] = "error"
    w.item_levels["equip:16"] = 639
    w.containers[game.BAG.ReagentBag].items[1] = w:item(1)
  end)
  local me = w:me()
  eq(me.bags.items[2].itemLevel, 610, "a bag item's level")
  eq(me.bags.items[4].itemLevel, nil, "an error leaves it out")
  eq(me.equipped.items[2].itemLevel, 639, "a worn item's level")
end)

case("sections are read after their delays, one read for a burst of events", function()
  local w = played()
  local before = w.calls["GetContainerNumSlots:0"]
  local at = w:me().bags.at
  local first = w:time()
  for _ = 1, 5 do
    w:fire("BAG_UPDATE_DELAYED")
    w:advance(0.3)
  end
  eq(w:me().bags.at, at, "no read before 2 s")
  w:advance(0.5)
  eq(w:me().bags.at, first + 2, "one read 2 s after the first event")
  -- bags and keystone each look at the backpack once
  eq(w.calls["GetContainerNumSlots:0"] - before, 2, "reads of the backpack")
end)

case("a record of a later version stays untouched", function()
  local later = { version = 2, characters = { x = { name = "Old" } }, shape = "new" }
  local w = game.world(addon_dir)
  w.saved = game.deep_copy(later)
  w:log_in()
  w:advance(60)
  w:fire("BAG_UPDATE_DELAYED")
  w:open_bank(game.INTERACTION.Banker)
  w:advance(60)
  w:close_bank(game.INTERACTION.Banker)
  w:fire("CHALLENGE_MODE_COMPLETED")
  w:advance(60)
  w:log_out()
  eq(w.saved, later, "the record")
  eq(w.calls.RequestMapInfo, nil, "nothing asked")
end)

case("a record that isn't one of this shape starts anew", function()
  local old = { name = "Old" }
  for _, saved in ipairs({
    { version = 0, characters = { x = old } },
    { version = "1", characters = { x = old } },
    { characters = { x = old } },
    "text",
    7,
  }) do
    local w = game.world(addon_dir)
    w.saved = saved
    w:log_in()
    eq(w:record(), { version = 1, addon = "1.2.1", characters = {}, warband = {} }, "record from " .. dump(saved))
  end
end)

case("a record of this version keeps its other characters and mends its tables", function()
  local w = game.world(addon_dir)
  w.saved = { version = 1, addon = "1.0.0", characters = { ["Player-1-2"] = { name = "Other" } }, warband = 3 }
  w.metadata.Morvish = nil -- the game gives no version
  w:log_in()
  w:advance(10)
  local record = w:record()
  eq(record.characters["Player-1-2"], { name = "Other" }, "the other character")
  yes(record.characters[w.guid], "this character")
  eq(record.addon, nil, "no addon version without the game's metadata")
  eq(record.warband, {}, "warband mended")
end)

case("a client without C_AddOns records everything but the addon's version", function()
  local w = played(function(w) w.has_addons_api = false end)
  eq(w:record().addon, nil, "addon")
  local me = w:me()
  yes(me and me.bags and me.equipped and me.currencies, "the character's sections")
end)

case("opening and closing the guild bank reads nothing", function()
  local w = played()
  local before = game.deep_copy(w:record())
  local calls = game.deep_copy(w.calls)
  w:open_bank(game.INTERACTION.GuildBanker)
  w:advance(5)
  w:close_bank(game.INTERACTION.GuildBanker)
  w:fire("BAG_UPDATE_DELAYED")
  w:advance(5)
  eq(w:me().bank, nil, "bank")
  eq(w:record().warband, before.warband, "warband")
  for bag = game.BAG.CharacterBankTab_1, game.BAG.AccountBankTab_5 do
    eq(w.calls["GetContainerNumSlots:" .. bag], calls["GetContainerNumSlots:" .. bag], "bank tab " .. bag .. " read")
  end
end)

case("the warband bank alone updates only the warband's bank", function()
  local w = played()
  w:open_bank(game.INTERACTION.AccountBanker)
  w:advance(1)
  local bank = w:record().warband.bank
  yes(bank, "the warband's bank")
  eq(bank.slots, 98, "its slots")
  eq(bank.items, { { bag = 12, slot = 3, id = 222417, link = "|Hitem:222417|h[Item 222417]|h", count = 5,
                     quality = 3, bound = false } }, "its items")
  eq(bank.at, w:time(), "read 1 s after opening")
  eq(w:me().bank, nil, "the character's bank")
  eq(w.calls["GetContainerNumSlots:" .. game.BAG.CharacterBankTab_1], nil, "the character's bank isn't looked at")
  w:close_bank(game.INTERACTION.AccountBanker)
end)

case("the character bank updates the character's bank and the warband's", function()
  local w = played()
  w:open_bank(game.INTERACTION.Banker)
  w:advance(1)
  eq(w:me().bank.slots, 98, "the character's bank")
  eq(w:me().bank.items[1].id, 224025, "its item")
  yes(w:record().warband.bank, "the warband's bank")
  -- Moving items while it is open reads the banks again.
  w.containers[game.BAG.CharacterBankTab_1].items[2] = w:item(5)
  w:fire("BAG_UPDATE_DELAYED")
  w:advance(2)
  eq(#w:me().bank.items, 2, "read again")
  w:close_bank(game.INTERACTION.Banker)
  w:fire("BAG_UPDATE_DELAYED")
  w:advance(2)
  eq(#w:me().bank.items, 2, "a closed bank's empty read is never written")
end)

case("a bank closed before its read is read at once, while it is still shown", function()
  local w = played()
  w:open_bank(game.INTERACTION.Banker)
  w:advance(0.5)
  local closed_at = w:time()
  w:close_bank(game.INTERACTION.Banker)
  eq(w:me().bank.at, closed_at, "bank read on closing")
  eq(w:record().warband.bank.at, closed_at, "warband read on closing")
  local reads = w.calls["GetContainerNumSlots:6"]
  -- Opened again before the first timer ran out: one read, 1 s after opening.
  w:advance(0.2)
  w:open_bank(game.INTERACTION.Banker)
  w:advance(0.9)
  eq(w.calls["GetContainerNumSlots:6"], reads, "the first timer doesn't read")
  w:advance(0.1)
  eq(w.calls["GetContainerNumSlots:6"], reads + 1, "read 1 s after opening again")
  w:advance(5)
  eq(w.calls["GetContainerNumSlots:6"], reads + 1, "read once")
end)

case("during a keystone run the currency scan and the run history wait", function()
  local w = played()
  local me = w:me()
  local currencies_at, runs_at = me.currencies.at, me.runs.at
  w:enter("party")
  w.challenge_active = true
  w:fire("CHALLENGE_MODE_START", 503)
  w:advance(5)
  w.currencies[2815].quantity = 1600
  w:fire("CURRENCY_DISPLAY_UPDATE")
  w:fire("CHALLENGE_MODE_MAPS_UPDATE")
  w:fire("BAG_UPDATE_DELAYED")
  w:advance(30)
  eq(me.currencies.at, currencies_at, "currencies wait")
  eq(me.runs.at, runs_at, "runs wait")
  yes(me.bags.at > currencies_at, "bags are read in a run")
  -- Completing the run reads them, though the game still calls it active.
  w:fire("CHALLENGE_MODE_COMPLETED")
  w:advance(10)
  eq(me.currencies.list[1].quantity, 1600, "currencies read on completion")
  yes(me.runs.at > runs_at, "runs read on completion")
end)

case("a loading screen outside a run reads what waited during it", function()
  local w = played()
  local me = w:me()
  w.challenge_active = true
  w:fire("CHALLENGE_MODE_START", 503)
  w.currencies[2815].quantity = 1700
  w:fire("CURRENCY_DISPLAY_UPDATE")
  w:advance(30)
  eq(me.currencies.list[1].quantity, 1500, "waits in the run")
  w.challenge_active = false -- the key was abandoned
  w:enter("none")
  w:advance(10)
  eq(me.currencies.list[1].quantity, 1700, "read at the loading screen")
end)

case("reads in combat wait for its end", function()
  local w = played()
  local me = w:me()
  local at = me.equipped.at
  w:start_combat()
  w.gear[5] = { id = 1, link = "|Hitem:1|h[Chest]|h", quality = 3 }
  w:fire("PLAYER_EQUIPMENT_CHANGED", 5, false)
  w:fire("CURRENCY_DISPLAY_UPDATE")
  w:advance(60)
  eq(me.equipped.at, at, "no read in combat")
  w:end_combat()
  w:advance(1.9)
  eq(me.equipped.at, at, "read 2 s after combat")
  w:advance(0.1)
  eq(#me.equipped.items, 3, "the new gear")
  w:advance(10)
  yes(me.currencies.at > at, "the currencies asked in combat")
  yes(not w:listening("PLAYER_REGEN_ENABLED"), "stops listening for the end of combat")
end)

case("an empty read never overwrites a snapshot", function()
  local w = played()
  local before = game.deep_copy(w:me())
  -- The game shows no bags, no gear and no vault for a moment.
  for bag in pairs(w.containers) do
    w.containers[bag].slots = 0
  end
  w.gear = {}
  w.vault.activities = {}
  w:fire("BAG_UPDATE_DELAYED")
  w:fire("PLAYER_EQUIPMENT_CHANGED", 1, true)
  w:fire("WEEKLY_REWARDS_UPDATE")
  w:advance(10)
  local me = w:me()
  eq(me.bags, before.bags, "bags")
  eq(me.keystone, before.keystone, "keystone")
  eq(me.equipped, before.equipped, "equipped")
  eq(me.vault, before.vault, "vault")
end)

case("logging out keeps what was last read during play, never empty bags", function()
  local w = played()
  local bags = game.deep_copy(w:me().bags)
  yes(not w:listening("PLAYER_LOGOUT"), "never listens for logging out")
  -- While logging out the game reports empty bags and gear.
  for bag in pairs(w.containers) do
    w.containers[bag].slots = 0
  end
  w.gear = {}
  w:fire("BAG_UPDATE_DELAYED")
  w:fire("PLAYER_EQUIPMENT_CHANGED", 1, true)
  w:advance(2)
  w:log_out()
  local me = w.saved.characters[w.guid]
  eq(me.bags, bags, "the saved bags")
  eq(#me.equipped.items, 2, "the saved gear")
  -- The next login starts from the saved record.
  w.containers[game.BAG.Backpack].slots = 20
  w:log_in()
  eq(w:me().bags, bags, "the record after logging in again")
end)

case("a read that fails or gives something secret leaves the last snapshot", function()
  local w = played()
  local me = w:me()
  local before = game.deep_copy(me)
  w.vault = "error"
  w.containers[game.BAG.Backpack].items[2].hyperlink = game.secret("|Hitem:1|h")
  w.runs[1].level = game.secret(12)
  w.currencies[2815].quantity = game.secret(5)
  w:fire("WEEKLY_REWARDS_UPDATE")
  w:fire("BAG_UPDATE_DELAYED")
  w:fire("CHALLENGE_MODE_MAPS_UPDATE")
  w:fire("CURRENCY_DISPLAY_UPDATE")
  w:advance(10)
  eq(me.vault, before.vault, "vault after an error")
  eq(me.bags, before.bags, "bags with a secret link")
  eq(me.runs, before.runs, "runs with a secret level")
  eq(me.currencies, before.currencies, "a secret quantity fails the whole scan")
  yes(me.keystone.at > before.keystone.at, "the keystone, read alongside the bags")
end)

case("one currency whose call fails is left out, the others are listed", function()
  local w = played(function(w) w.currency_errors[2815] = true end)
  eq(w:me().currencies.list, {
    { id = 3008, quantity = 0, totalEarned = 40, maxQuantity = 0, earnedThisWeek = 40, maxWeekly = 0 },
  }, "currencies")
end)

case("a game without issecretvalue still records plain values", function()
  local w = played(function(w) w.has_issecretvalue = false end)
  yes(w:me().bags, "bags")
end)

case("without a plain GUID nothing is written; without a plain name only the sections are", function()
  local w = played(function(world) world.guid = game.secret("Player-1") end)
  eq(w:record().characters, {}, "no entry under a secret GUID")
  w = played(function(world) world.guid = "" end)
  eq(w:record().characters, {}, "no entry under an empty GUID")
  w = played(function(world) world.unit.name = game.secret("Aria") end)
  local me = w:me()
  eq(me.name, nil, "name")
  eq(me.realm, nil, "realm: all of them or none")
  yes(me.bags and me.seen, "the sections and seen")
end)

case("a client without the map-update event still loads", function()
  local w = played(function(w) w.unknown_events.CHALLENGE_MODE_MAPS_UPDATE = true end)
  yes(w:me().runs, "runs")
  w:enter("raid")
  w:advance(3)
  eq(w.logging, true, "logging")
end)

case("map data is asked for once per login or reload", function()
  local w = played()
  w:enter("party")
  w:enter("none")
  w:advance(10)
  eq(w.calls.RequestMapInfo, 1, "after three loading screens")
  w:log_out()
  w:log_in()
  eq(w.calls.RequestMapInfo, 2, "after a reload")
end)

-- Runner -------------------------------------------------------------------

local failed, ran = 0, 0
for _, c in ipairs(cases) do
  if not filter or c.name:find(filter, 1, true) then
    ran = ran + 1
    local worlds = {}
    local real_world = game.world
    game.world = function(...)
      local w = real_world(...)
      worlds[#worlds + 1] = w
      return w
    end
    local ok, err = pcall(c.run)
    game.world = real_world
    if ok then
      ok, err = pcall(function()
        for _, w in ipairs(worlds) do
          if #w.strays > 0 then
            error("globals outside the game's API: " .. table.concat(w.strays, ", "))
          end
          if w.env then
            plain_record(w:record(), "MorvishDB")
          end
        end
      end)
    end
    if ok then
      print("ok      " .. c.name)
    else
      failed = failed + 1
      print("FAILED  " .. c.name .. "\n        " .. tostring(err))
    end
  end
end
print(string.format("%d of %d cases passed", ran - failed, ran))
if failed > 0 or ran == 0 then
  os.exit(1)
end
