#!/usr/bin/perl
# Writes the two small MaxMind DB files the reputation tests read:
#   write_mmdb.pl DIR  ->  DIR/asn.mmdb, DIR/country.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: write_mmdb.pl DIR\n";
my %types = (
  autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string',
  country => 'map',
  registered_country => 'map',
  iso_code => 'utf8_string',
);

sub write_db {
  my ($path, $type, $networks) = @_;
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 24,
    database_type => $type,
    languages => ['en'],
    description => { en => "test $type" },
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } },
  );
  $tree->insert_network($_->[0], $_->[1]) for @$networks;
  open my $fh, '>:raw', $path or die "$path: $!\n";
  $tree->write_tree($fh);
  close $fh;
}

write_db("$dir/asn.mmdb", 'Test-ASN', [
  ['198.51.100.0/24', { autonomous_system_number => 64500, autonomous_system_organization => 'Example Net' }],
  ['192.0.2.0/24', { autonomous_system_number => 0, autonomous_system_organization => '  Zero Org  ' }],
  ['10.0.0.0/8', { autonomous_system_number => 64510, autonomous_system_organization => 'Resolver ISP' }],
  ['2001:db8::/32', { autonomous_system_number => 64501, autonomous_system_organization => 'V6 Net' }],
]);
write_db("$dir/country.mmdb", 'Test-Country', [
  ['198.51.100.0/24', { country => { iso_code => 'fr' }, registered_country => { iso_code => 'FR' } }],
  ['192.0.2.0/24', { country => { iso_code => ' ' }, registered_country => { iso_code => 'DE' } }],
  ['10.0.0.0/8', { country => { iso_code => 'NL' } }],
  ['2001:db8::/32', { registered_country => { iso_code => 'se' } }],
]);
