# SPDX-License-Identifier: MIT
# fish completion for clipstore: commands, their options, and clip ids from
# `clipstore list` of the store named by a --dir already on the line.

set -l clipstore_commands store list get search pin unpin delete wipe forget watch pick pause resume status help

function __clipstore_ids
    set -l tokens (commandline -opc)
    set -l cmd clipstore
    set -l i 2
    while test $i -le (count $tokens)
        switch $tokens[$i]
            case --dir
                set i (math $i + 1)
                test $i -le (count $tokens); and set cmd $cmd --dir $tokens[$i]
            case '--dir=*'
                set cmd $cmd --dir (string replace -- --dir= '' $tokens[$i])
        end
        set i (math $i + 1)
    end
    # "ID<TAB>PREVIEW" lines: fish shows what follows the TAB as the
    # description of the id before it.
    $cmd list 2>/dev/null
end

complete -c clipstore -f
complete -c clipstore -l dir -r -a '(__fish_complete_directories)' -d 'Store directory'
complete -c clipstore -s h -l help -d 'Show the help'
complete -c clipstore -l version -d 'Show the version'

complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a store -d 'Save standard input as a clip'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a list -d 'List clips, newest first'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a get -d 'Write a clip to standard output'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a search -d 'List text clips containing a query'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a pin -d 'Protect a clip from eviction'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a unpin -d 'Release a pinned clip'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a delete -d 'Remove a clip'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a wipe -d 'Remove every clip'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a forget -d 'Remove the unpinned clips older than a duration'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a watch -d 'Record every clipboard change'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a pick -d 'Choose a clip with a picker'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a pause -d 'Stop the watchers recording'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a resume -d 'Record again after a pause'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a status -d 'Show whether recording is on'
complete -c clipstore -n "not __fish_seen_subcommand_from $clipstore_commands" -a help -d "Show a command's usage, options and an example"

complete -c clipstore -n '__fish_seen_subcommand_from store' -l label -r -d 'Label of an image'
complete -c clipstore -n '__fish_seen_subcommand_from store' -l detect-secrets -d 'Skip secret-looking text when typed by hand too'
complete -c clipstore -n '__fish_seen_subcommand_from store watch' -l no-detect-secrets -d 'Take no copy for a secret by its looks'
complete -c clipstore -n '__fish_seen_subcommand_from store watch' -l secret-pattern -x -d 'Skip copies matching this pattern'
complete -c clipstore -n '__fish_seen_subcommand_from list' -l skip -r -d 'Clips to skip'
complete -c clipstore -n '__fish_seen_subcommand_from list search' -l limit -r -d 'Most clips to show'
complete -c clipstore -n '__fish_seen_subcommand_from list search' -l json -d 'Print JSON'
complete -c clipstore -n '__fish_seen_subcommand_from watch' -l primary -d 'Also the primary selection'
complete -c clipstore -n '__fish_seen_subcommand_from watch' -l x11 -d 'Use X11 even under Wayland'
complete -c clipstore -n '__fish_seen_subcommand_from watch' -l no-keep -d 'Do not keep the clipboard when its application exits'
complete -c clipstore -n '__fish_seen_subcommand_from watch' -l ignore-window -x -d 'Skip copies from windows matching this pattern (X11)'
complete -c clipstore -n '__fish_seen_subcommand_from store watch' -l max-age -x -a off -d 'Erase unpinned clips of this age, e.g. 30d'
complete -c clipstore -n '__fish_seen_subcommand_from forget' -l older-than -x -d 'Age of the clips to remove, e.g. 30d'
complete -c clipstore -n '__fish_seen_subcommand_from pause' -l for -x -d 'How long, e.g. 10m or 1h'
complete -c clipstore -n '__fish_seen_subcommand_from pick' -l picker -x -a '(__fish_complete_command)' -d 'Picker command'
complete -c clipstore -n '__fish_seen_subcommand_from pick' -l print -d 'Print the clip instead of copying it'
complete -c clipstore -n '__fish_seen_subcommand_from pick' -l paste -d 'Then type the paste keys'
complete -c clipstore -n '__fish_seen_subcommand_from pick' -l delete -d 'Delete the chosen clip'
complete -c clipstore -n '__fish_seen_subcommand_from pick' -l pin -d 'Pin the chosen clip'
complete -c clipstore -n '__fish_seen_subcommand_from get pin unpin delete' -a '(__clipstore_ids)'
complete -c clipstore -n '__fish_seen_subcommand_from help' -a "$clipstore_commands"
